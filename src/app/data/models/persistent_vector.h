/*
 * Stores a list as a tree of shared, constant nodes that is built once from the bottom up and
 * afterwards changed only by copying a path. An index is its own route: each group of five bits
 * picks a child on the way down, and the lowest five pick the value in the leaf. Lookup,
 * iteration, replacement and comparison all rely on that layout and on the height kept beside the
 * root. Comparison gains its speed from sharing, since equal node pointers mean equal contents.
 */
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

namespace mv {

// An immutable vector whose `set` shares everything but the path to the changed
// element: a tree of 32-wide nodes, left-packed, so a change copies one leaf and one
// node per level (O(log32 n)) instead of the whole list. Copies are cheap (one pointer).
template <typename T> class PersistentVector {
    // With two levels, index 1000 = 31 * 32 + 8 goes to child 31 of the root and then to value 8
    // of that leaf.
    static constexpr std::size_t kBits = 5;
    static constexpr std::size_t kWidth = std::size_t(1) << kBits;
    static constexpr std::size_t kMask = kWidth - 1;

    // A node fills just one of the two vectors. Nothing in the node says which; the code knows
    // from the shift, which is 0 at a leaf.
    struct Node {
        std::vector<std::shared_ptr<const Node>> children; // inner nodes
        std::vector<T> values;                             // leaves
    };
    using NodePtr = std::shared_ptr<const Node>;

public:
    PersistentVector() = default;

    explicit PersistentVector(std::vector<T> items) : m_size(items.size()) {
        if (items.empty())
            return;
        std::vector<NodePtr> level;
        // Rounds up: 70 items need (70 + 31) / 32 = 3 leaves, holding 32, 32 and 6 values. Only
        // the last node of a level may be partly full, as index arithmetic counts on full ones
        // before it.
        level.reserve((items.size() + kMask) / kWidth);
        for (std::size_t i = 0; i < items.size(); i += kWidth) {
            auto leaf = std::make_shared<Node>();
            const std::size_t end = std::min(items.size(), i + kWidth);
            leaf->values.reserve(end - i);
            for (std::size_t j = i; j < end; ++j)
                leaf->values.push_back(std::move(items[j]));
            level.push_back(std::move(leaf));
        }
        // Each pass groups 32 nodes under a parent and adds one level. Up to 32 items stay a
        // single leaf with shift 0; 1025 items make 33 leaves, then 2 nodes, then a root, giving
        // shift 10.
        while (level.size() > 1) {
            std::vector<NodePtr> up;
            up.reserve((level.size() + kMask) / kWidth);
            for (std::size_t i = 0; i < level.size(); i += kWidth) {
                auto node = std::make_shared<Node>();
                const std::size_t end = std::min(level.size(), i + kWidth);
                node->children.assign(level.begin() + std::ptrdiff_t(i), level.begin() + std::ptrdiff_t(end));
                up.push_back(std::move(node));
            }
            level = std::move(up);
            m_shift += kBits;
        }
        m_root = std::move(level.front());
    }

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // The range is checked only by the assert in leafFor; use at() for an index that may be too
    // large.
    const T &operator[](std::size_t index) const { return leafFor(index)->values[index & kMask]; }
    const T &at(std::size_t index) const {
        if (index >= m_size)
            throw std::out_of_range("PersistentVector index out of range");
        return (*this)[index];
    }

    // A new vector with element `index` replaced; this one is unchanged.
    PersistentVector set(std::size_t index, T value) const {
        if (index >= m_size)
            throw std::out_of_range("PersistentVector index out of range");
        // Copies the root pointer, size and height. The size cannot change here, so the height
        // stays right.
        PersistentVector out = *this;
        out.m_root = setIn(m_root, m_shift, index, std::move(value));
        return out;
    }

    // Calls `onChanged(index)`, in index order, for every index whose element differs
    // between this vector and `other` (by ==), and for every index that only one of
    // them has. Subtrees the two share are skipped without looking inside, so a vector
    // made from the other by k `set`s costs about k leaves, not its size. Returns the
    // number of leaf pairs compared element by element.
    template <typename F> std::size_t diff(const PersistentVector &other, F &&onChanged) const {
        const std::size_t common = std::min(m_size, other.m_size);
        std::size_t leaves = 0;
        if (common > 0) {
            // At equal heights an index takes the same path in both trees, so nodes can be paired
            // by position.
            if (m_shift == other.m_shift)
                leaves = diffNodes(m_root.get(), other.m_root.get(), m_shift, 0, common, onChanged);
            else {
                // Different heights share no nodes: compare leaf by leaf.
                for (std::size_t base = 0; base < common; base += kWidth) {
                    const Node *a = leafFor(base);
                    const Node *b = other.leafFor(base);
                    ++leaves;
                    compareLeaf(a, b, base, common, onChanged);
                }
            }
        }
        for (std::size_t i = common; i < std::max(m_size, other.m_size); ++i)
            onChanged(i);
        return leaves;
    }

    std::vector<T> toStdVector() const {
        std::vector<T> out;
        out.reserve(m_size);
        for (const T &v : *this)
            out.push_back(v);
        return out;
    }

    // Holds plain pointers to the vector and its current leaf, so the vector must outlive the
    // iterator and must not be assigned to meanwhile.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T *;
        using reference = const T &;

        const_iterator() = default;
        reference operator*() const { return m_leaf->values[m_index & kMask]; }
        pointer operator->() const { return &**this; }
        const_iterator &operator++() {
            ++m_index;
            // The leaf changes only at multiples of 32. The size test matters when the last leaf
            // is full: stepping to index 64 of 64 elements must not look for a third leaf.
            if ((m_index & kMask) == 0 && m_index < m_vector->m_size)
                m_leaf = m_vector->leafFor(m_index);
            return *this;
        }
        const_iterator operator++(int) {
            auto copy = *this;
            ++*this;
            return copy;
        }
        // Compares positions only, so both iterators must come from the same vector.
        friend bool operator==(const const_iterator &a, const const_iterator &b) { return a.m_index == b.m_index; }

    private:
        friend class PersistentVector;
        const_iterator(const PersistentVector *v, std::size_t index) : m_vector(v), m_index(index) {
            if (index < v->m_size)
                m_leaf = v->leafFor(index);
        }
        const PersistentVector *m_vector = nullptr;
        std::size_t m_index = 0;
        const Node *m_leaf = nullptr;
    };

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_size); }

private:
    const Node *leafFor(std::size_t index) const {
        assert(index < m_size);
        const Node *node = m_root.get();
        // Goes down one child per five bits and stops at shift 0; a single-leaf tree skips the
        // loop and returns the root.
        for (std::size_t shift = m_shift; shift > 0; shift -= kBits)
            node = node->children[(index >> shift) & kMask].get();
        return node;
    }

    template <typename F>
    static void compareLeaf(const Node *a, const Node *b, std::size_t base, std::size_t limit, F &onChanged) {
        // Callers pass a base below `limit`, so the subtraction cannot wrap. For sizes 40 and 35
        // the second leaf has base 32, and 3 values are compared; diff reports indexes 35 to 39
        // itself.
        const std::size_t n = std::min({a->values.size(), b->values.size(), limit - base});
        for (std::size_t j = 0; j < n; ++j)
            if (!(a->values[j] == b->values[j]))
                onChanged(base + j);
    }

    template <typename F>
    static std::size_t diffNodes(const Node *a, const Node *b, std::size_t shift, std::size_t base, std::size_t limit,
                                 F &onChanged) {
        // The same node on both sides ends the descent here, which is what skips whole unchanged
        // subtrees.
        if (a == b || base >= limit)
            return 0;
        if (shift == 0) {
            compareLeaf(a, b, base, limit, onChanged);
            return 1;
        }
        std::size_t leaves = 0;
        const std::size_t n = std::min(a->children.size(), b->children.size());
        // Child j covers 1 << shift elements, so at shift 5 child 3 starts 96 elements after the
        // node's base.
        for (std::size_t j = 0; j < n; ++j)
            leaves += diffNodes(a->children[j].get(), b->children[j].get(), shift - kBits,
                                base + (j << shift), limit, onChanged);
        return leaves;
    }

    static NodePtr setIn(const NodePtr &node, std::size_t shift, std::size_t index, T value) {
        // Copying an inner node copies only pointers, so its siblings stay shared; copying a leaf
        // copies up to 32 values.
        auto copy = std::make_shared<Node>(*node);
        if (shift == 0)
            copy->values[index & kMask] = std::move(value);
        else {
            auto &child = copy->children[(index >> shift) & kMask];
            child = setIn(child, shift - kBits, index, std::move(value));
        }
        return copy;
    }

    NodePtr m_root;
    std::size_t m_size = 0;
    // Five times the number of levels above the leaves; 0 for an empty vector or a single leaf.
    std::size_t m_shift = 0;
};

} // namespace mv
