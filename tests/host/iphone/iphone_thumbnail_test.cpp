// "iphone.thumbnail" on the fake library, with pictures made here.

#include "media_rig.h"

#include "mediakit/media_init.h"

#include <gtest/gtest.h>

#include <libheif/heif.h>
#include <vips/vips.h>

using namespace mv;
using namespace mv::test;
using namespace mv::host::iphone;
using Op = FakeMobileDeviceApi::Op;

namespace {

// A VipsImage is a reference-counted GObject, so the deleter gives up one reference instead of
// freeing memory directly.
struct Unref {
    void operator()(VipsImage *i) const { g_object_unref(i); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// A plain picture of one colour, `w` × `h`.
Image plain(int w, int h, double r, double g, double b) {
    // Called for every picture, so whichever test runs first finds the libraries ready.
    mediakit::initMediaLibraries();
    VipsImage *black = nullptr, *coloured = nullptr;
    if (vips_black(&black, w, h, "bands", 3, nullptr) != 0)
        return nullptr;
    // vips_linear computes in * a + c for each band. The black input is 0, so 0 * 1 + 200 gives a
    // red of 200, and "uchar" keeps the result at 8 bits.
    double a[] = {1, 1, 1}, c[] = {r, g, b};
    const int ok = vips_linear(black, &coloured, a, c, 3, "uchar", TRUE, nullptr);
    // The result holds its own reference to its input, so this one can go whether or not the call
    // succeeded.
    g_object_unref(black);
    return ok == 0 ? Image(coloured) : nullptr;
}

// Encodes a plain picture as JPEG and returns its bytes, or an empty string when saving fails.
// Orientation 0 means that no tag is written.
std::string jpeg(int w, int h, int orientation = 0, double r = 200, double g = 30, double b = 30) {
    Image img = plain(w, h, r, g, b);
    // libvips images may be shared, so metadata is set on a copy and not on the image it came
    // from.
    VipsImage *copy = nullptr;
    vips_copy(img.get(), &copy, nullptr);
    Image owned(copy);
    if (orientation)
        vips_image_set_int(owned.get(), VIPS_META_ORIENTATION, orientation);
    void *buf = nullptr;
    size_t len = 0;
    if (vips_jpegsave_buffer(owned.get(), &buf, &len, "Q", 90, nullptr) != 0)
        return {};
    // The bytes are copied out first, because the buffer belongs to GLib's allocator and has to be
    // returned with g_free().
    std::string out(static_cast<const char *>(buf), len);
    g_free(buf);
    return out;
}

// The size of a picture and the colour of its centre pixel, enough to tell the one-colour test
// pictures apart.
struct Decoded {
    int width = 0, height = 0;
    double r = 0, g = 0, b = 0;
};

// Gives nothing both for a value without bytes and for bytes that are no picture; a caller who
// needs the difference looks at the value itself.
std::optional<Decoded> decode(const Value &v) {
    if (!v.bytes())
        return std::nullopt;
    VipsImage *img = vips_image_new_from_buffer(v.bytes()->constData(), v.bytes()->size(), "", nullptr);
    if (!img)
        return std::nullopt;
    Image owned(img);
    Decoded d{vips_image_get_width(img), vips_image_get_height(img)};
    double *px = nullptr;
    int n = 0;
    // Three bands are needed to read a colour. If the pixel can't be read, the size is still
    // returned and the colour stays 0, 0, 0.
    if (vips_getpoint(img, &px, &n, d.width / 2, d.height / 2, nullptr) == 0 && n >= 3) {
        d.r = px[0];
        d.g = px[1];
        d.b = px[2];
        g_free(px);
    }
    return d;
}

// Makes a picture of one colour, which the caller has to release.
heif_image *heifImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    heif_image *image = nullptr;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    std::uint8_t *p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows are `stride` bytes apart, which may be more than 3 * w because of padding, so
            // the row offset comes from libheif and not from the width.
            p[y * stride + 3 * x] = r;
            p[y * stride + 3 * x + 1] = g;
            p[y * stride + 3 * x + 2] = b;
        }
    return image;
}

// A red picture whose embedded thumbnail is blue.
std::string redHeicWithBlueThumbnail(int side, int thumbnailSide) {
    heif_context *ctx = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
    heif_image *red = heifImage(side, side, 220, 20, 20);
    heif_image_handle *handle = nullptr;
    heif_context_encode_image(ctx, red, encoder, nullptr, &handle);
    // libheif scales it down to the thumbnail's size (it makes none of a smaller one).
    heif_image *blue = heifImage(2 * thumbnailSide, 2 * thumbnailSide, 20, 20, 220);
    heif_image_handle *thumbHandle = nullptr;
    // Ties the blue picture to the red one's handle, so the file holds it as that picture's
    // thumbnail and not as a second picture.
    heif_context_encode_thumbnail(ctx, blue, handle, encoder, nullptr, thumbnailSide, &thumbHandle);
    heif_context_set_primary_image(ctx, handle);
    std::string out;
    heif_writer writer{};
    writer.writer_api_version = 1;
    // libheif takes a plain C function pointer, so the lambda can't capture and the string travels
    // as `userdata`. Appending also works if the data comes in several pieces.
    writer.write = [](heif_context *, const void *data, size_t size, void *userdata) {
        static_cast<std::string *>(userdata)->append(static_cast<const char *>(data), size);
        heif_error ok{heif_error_Ok, heif_suberror_Unspecified, "ok"};
        return ok;
    };
    heif_context_write(ctx, &writer, &out);
    heif_image_handle_release(thumbHandle);
    heif_image_handle_release(handle);
    heif_image_release(blue);
    heif_image_release(red);
    heif_encoder_release(encoder);
    // The context goes last, after the handles, images and encoder used with it.
    heif_context_free(ctx);
    return out;
}

// Below this prefix a photo has a folder of its own name: "100APPLE/A.HEIC/5005.JPG" is a
// thumbnail of "/DCIM/100APPLE/A.HEIC".
const std::string kThumbs = "/PhotoData/Thumbnails/V2/DCIM/";

} // namespace

TEST(IPhoneThumbnail, DecodesWholeAndUpright) {
    // Turned by its orientation, the longer side at px.
    const std::optional<QByteArray> turned = MediaRequests::jpegThumbnail(QByteArray::fromStdString(jpeg(200, 100, 6)), 64);
    ASSERT_TRUE(turned);
    const std::optional<Decoded> t = decode(*turned);
    ASSERT_TRUE(t);
    // Orientation 6 is a quarter turn, so 200 × 100 becomes 100 × 200 and then 32 × 64. decode()
    // reads the stored size without applying a tag, so the pixels themselves have to be turned.
    EXPECT_EQ(t->width, 32);
    EXPECT_EQ(t->height, 64);
    // Never enlarged.
    const std::optional<Decoded> small = decode(*MediaRequests::jpegThumbnail(QByteArray::fromStdString(jpeg(100, 80)), 256));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 100);
    EXPECT_EQ(small->height, 80);
    // Made from the picture, not from the thumbnail the file carries.
    const std::string heic = redHeicWithBlueThumbnail(256, 128);
    ASSERT_FALSE(heic.empty());
    const std::optional<QByteArray> fromHeic = MediaRequests::jpegThumbnail(QByteArray::fromStdString(heic), 64, "IMG.HEIC");
    ASSERT_TRUE(fromHeic);
    const std::optional<Decoded> h = decode(*fromHeic);
    ASSERT_TRUE(h);
    // The embedded thumbnail has a side of 128, more than the 64 asked for, so it would be large
    // enough to serve as a source by mistake. The colour shows which one was used.
    EXPECT_EQ(h->width, 64);
    // Wide limits, since the colour has been through two lossy encodings: 220 only has to stay
    // above 150, and 20 below 100.
    EXPECT_GT(h->r, 150);
    EXPECT_LT(h->b, 100);
    // Not a picture, a truncated one, px 0.
    EXPECT_FALSE(MediaRequests::jpegThumbnail("not an image", 64));
    // Cut to its first 300 bytes, the file must give no thumbnail at all and not a partly filled
    // one.
    EXPECT_FALSE(MediaRequests::jpegThumbnail(QByteArray::fromStdString(jpeg(200, 100)).left(300), 64));
    EXPECT_FALSE(MediaRequests::jpegThumbnail(QByteArray::fromStdString(jpeg(200, 100)), 0));
}

// Bytes of a document format under a photo's name reach no decoder but the photo ones.
TEST(IPhoneThumbnail, DocumentsUnderAPhotoNameAreNotRendered) {
    // Both documents describe a page of 64 × 64, so a general loader would have something to draw
    // and a refusal isn't down to empty content.
    const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
                           "<rect width=\"64\" height=\"64\" fill=\"red\"/></svg>";
    const QByteArray pdf = "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                           "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                           "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 64 64]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    // Tried with a photo's name and with none, so the refusal can't depend on the name alone.
    for (const QByteArray &bytes : {svg, pdf}) {
        EXPECT_FALSE(MediaRequests::jpegThumbnail(bytes, 64, QStringLiteral("IMG_0001.JPG"))) << bytes.left(8).data();
        EXPECT_FALSE(MediaRequests::jpegThumbnail(bytes, 64)) << bytes.left(8).data();
    }
}

TEST(IPhoneThumbnail, PhoneThumbnailFirst) {
    // The two colours mark the source: thumbnail and picture differ in colour, or the one that
    // must not be used holds plain text.
    const std::string red = jpeg(300, 200, 0, 220, 20, 20), blue = jpeg(300, 200, 0, 20, 20, 220);
    MediaRig m([&](FakeMobileDeviceApi &api) {
        // 5005.JPG wins though it comes last.
        api.addFile(kThumbs + "100APPLE/A.HEIC/1000.JPG", blue);
        api.addFile(kThumbs + "100APPLE/A.HEIC/5005.JPG", red);
        api.addFile("/DCIM/100APPLE/A.HEIC", "never read");
        // Lower-case names serve.
        api.addFile(kThumbs + "100APPLE/B.JPG/small.jpg", red);
        api.addFile("/DCIM/100APPLE/B.JPG", "never read");
        // No JPEG among them: the picture itself.
        api.addFile(kThumbs + "100APPLE/C.JPG/x.png", "png");
        api.addFile("/DCIM/100APPLE/C.JPG", blue);
        // An undecodable phone thumbnail: null, the picture never read.
        api.addFile(kThumbs + "100APPLE/D.JPG/5005.JPG", "garbage");
        api.addFile("/DCIM/100APPLE/D.JPG", red);
        // A phone thumbnail over 4 MiB: the picture.
        api.addFile(kThumbs + "100APPLE/E.JPG/5005.JPG", std::string(4 * 1024 * 1024 + 1, 'x'));
        api.addFile("/DCIM/100APPLE/E.JPG", blue);
        // No thumbnail: a video gives null, a HEIC is made from the file.
        api.addFile("/DCIM/100APPLE/F.mov", "movie");
        api.addFile("/DCIM/100APPLE/G.HEIC", redHeicWithBlueThumbnail(256, 128));
        // A picture over 24 MiB: null.
        api.addFile("/DCIM/100APPLE/H.JPG", std::string(24 * 1024 * 1024 + 1, 'x'));
        api.addFile("/DCIM/100APPLE/I.JPG", red);
        // The text for the status that the failing open of I.JPG returns at the end of the test.
        api.setAfcText(7, "Permission denied");
    });
    const auto thumb = [&](const char *path, int px = 64) {
        return m.call("iphone.thumbnail", ValueMap{{"path", path}, {"px", px}});
    };
    // Turns the outcome into a word, so a failed check prints what happened. Errors come first,
    // then null or undecodable, then a wrong size, and only then the colour.
    const auto colour = [&](const char *path) -> std::string {
        const MethodReply r = thumb(path);
        if (!r.isSuccess())
            return "error " + r.message.toStdString();
        const std::optional<Decoded> d = decode(r.value);
        if (!d)
            return r.value.isNull() ? "null" : "undecodable";
        // The longer side has to be exactly 64, as when 300 × 200 becomes 64 wide and about 43
        // high.
        if (std::max(d->width, d->height) != 64)
            return "size " + std::to_string(d->width) + "x" + std::to_string(d->height);
        return d->r > 150 && d->b < 100 ? "red" : d->b > 150 && d->r < 100 ? "blue" : "other";
    };
    // Counts how often a file was opened on the phone, by its full path.
    const auto read = [&](const std::string &path) {
        int n = 0;
        for (const auto &c : m.api().calls(Op::FileOpen))
            n += c.args == path ? 1 : 0;
        return n;
    };
    EXPECT_EQ(colour("100APPLE/A.HEIC"), "red");
    EXPECT_EQ(colour("100APPLE/B.JPG"), "red");
    EXPECT_EQ(colour("100APPLE/C.JPG"), "blue");
    EXPECT_EQ(colour("100APPLE/D.JPG"), "null");
    EXPECT_EQ(colour("100APPLE/E.JPG"), "blue");
    EXPECT_EQ(colour("100APPLE/F.mov"), "null");
    EXPECT_EQ(colour("100APPLE/G.HEIC"), "red");
    EXPECT_EQ(colour("100APPLE/H.JPG"), "null");
    // No count can be negative, so a sum of 0 means that none of the three pictures was opened.
    EXPECT_EQ(read("/DCIM/100APPLE/A.HEIC") + read("/DCIM/100APPLE/B.JPG") + read("/DCIM/100APPLE/D.JPG"), 0);
    EXPECT_EQ(read("/DCIM/100APPLE/F.mov"), 0);
    // I.JPG has no phone thumbnail, so the open that fails is that of the picture. A failed read
    // is reported as an error with its path, unlike the undecodable D.JPG, which gives null.
    m.api().failOn(Op::FileOpen, 1, 7);
    EXPECT_EQ(colour("100APPLE/I.JPG"), "error Permission denied: /DCIM/100APPLE/I.JPG");
}
