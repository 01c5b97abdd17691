/*
 * Turns the text of a Drive search into conditions that items can be matched against, and looks up
 * names in a comma-separated fields list. DriveQuery::parse() has tokenize() split the whole text
 * first and then reads it term by term, so one bad character or misplaced token rejects the entire
 * query. innerFields() cuts the list out of its parentheses for fieldWanted() to search. No state
 * is kept between calls.
 */
#include "drive_query.h"

#include <cctype>
#include <vector>

namespace mv::fakes {
namespace {

struct Token {
    enum Kind { Word, Literal, Equals, NotEquals } kind;
    std::string text;
};

// Words are runs of letters only, so a digit or a tab outside quotes rejects the text. For
// example, name = 'a\'b' becomes the word name, an Equals and the literal a'b.
std::optional<std::vector<Token>> tokenize(const std::string &text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ') {
            ++i;
        } else if (c == '=') {
            tokens.push_back({Token::Equals, "="});
            ++i;
        } else if (c == '!' && i + 1 < text.size() && text[i + 1] == '=') {
            tokens.push_back({Token::NotEquals, "!="});
            i += 2;
        } else if (c == '\'') {
            std::string literal;
            bool closed = false;
            for (++i; i < text.size(); ++i) {
                if (text[i] == '\\') {
                    // Refuses a backslash at the very end as well as one before any character
                    // other than a quote or a backslash.
                    if (i + 1 >= text.size() || (text[i + 1] != '\'' && text[i + 1] != '\\'))
                        return std::nullopt;
                    literal += text[++i];
                } else if (text[i] == '\'') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    literal += text[i];
                }
            }
            if (!closed)
                return std::nullopt;
            tokens.push_back({Token::Literal, literal});
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            std::string word;
            while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
                word += text[i++];
            tokens.push_back({Token::Word, word});
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

} // namespace

std::optional<DriveQuery> DriveQuery::parse(const std::string &text) {
    const std::optional<std::vector<Token>> tokens = tokenize(text);
    if (!tokens || tokens->empty())
        return std::nullopt;
    const std::vector<Token> &t = *tokens;
    DriveQuery query;
    std::size_t i = 0;
    // Checks the bounds itself, so the branches below can look two tokens ahead near the end and
    // simply get false.
    auto is = [&](std::size_t at, Token::Kind kind, const char *word = nullptr) {
        return at < t.size() && t[at].kind == kind && (!word || t[at].text == word);
    };
    // Each round takes one term and then needs either the end or "and". A trailing "and" leads
    // into a round with no tokens left, which fails. A term given twice keeps the later value.
    for (;;) {
        if (is(i, Token::Literal) && is(i + 1, Token::Word, "in") && is(i + 2, Token::Word, "parents")) {
            query.parent = t[i].text;
            i += 3;
        } else if (is(i, Token::Word, "name") && is(i + 1, Token::Equals) && is(i + 2, Token::Literal)) {
            query.name = t[i + 2].text;
            i += 3;
        } else if (is(i, Token::Word, "trashed") && is(i + 1, Token::Equals) &&
                   (is(i + 2, Token::Word, "true") || is(i + 2, Token::Word, "false"))) {
            query.trashed = t[i + 2].text == "true";
            i += 3;
        } else if (is(i, Token::Word, "mimeType") && (is(i + 1, Token::Equals) || is(i + 1, Token::NotEquals)) &&
                   is(i + 2, Token::Literal)) {
            query.mimeType = t[i + 2].text;
            query.mimeTypeEquals = t[i + 1].kind == Token::Equals;
            i += 3;
        } else {
            return std::nullopt;
        }
        if (i == t.size())
            return query;
        if (!is(i, Token::Word, "and"))
            return std::nullopt;
        ++i;
    }
}

// Pairs the first opening parenthesis with the last closing one, so nested groups stay whole:
// "files(id,owners(name))" gives "id,owners(name)".
std::string innerFields(const std::string &fields) {
    const std::size_t open = fields.find('(');
    const std::size_t close = fields.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return fields;
    return fields.substr(open + 1, close - open - 1);
}

// Compares whole entries without trimming, so "id" is not found in "driveId,name", nor in a list
// that has a space before it.
bool fieldWanted(const std::string &fields, const std::string &name) {
    std::size_t start = 0;
    while (start <= fields.size()) {
        std::size_t end = fields.find(',', start);
        if (end == std::string::npos)
            end = fields.size();
        if (fields.compare(start, end - start, name) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace mv::fakes
