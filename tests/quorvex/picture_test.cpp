// Whole pictures from the test encoder decode to exactly the bytes the scalar model renders
// from the encoder's coefficients, on every tier, in both stream forms and both kinds.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "quorvex/cpu_tier.hpp"
#include "quorvex/decompressor.hpp"
#include "quorvex/model.hpp"

using namespace qiv::quorvex;

namespace {

// Encodes 4:2:2 pictures of many sizes and checks that qvx_decompressor gives the bytes of
// render_model. check_picture builds a stream from a picture_case, renders the reference once per
// output kind and alpha choice, checks that reference for unwritten lines and overrun, and
// compares each tier with it. The other tests look at what the bytes don't show: the worker
// threads and the size that brings them in, the decoding of the quality byte, and when lines are
// reported to a row sink.
struct picture_case {
    int width, height;
    qvx_enc::stream_form form;
    bool eight_bit_dc;
    bool fields;
    int quality;
};

std::string describe(const picture_case& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) +
           (c.form == qvx_enc::stream_form::header ? " header" : " legacy") +
           (c.eight_bit_dc ? " dc8" : "") + (c.fields ? " fields" : "") + " q" +
           std::to_string(c.quality);
}

using qvx_test::tier_guard;
using qvx_test::tiers_to_test;

void check_picture(const picture_case& c) {
    SCOPED_TRACE(describe(c));
    const qvx_enc::picture422 pic =
        qvx_test::synthetic_picture(c.width, c.height, 11u * c.width + c.height);
    qvx_enc::options opt;
    opt.form = c.form;
    opt.eight_bit_dc = c.eight_bit_dc;
    opt.fields = c.fields;
    opt.quality = c.quality;
    const qvx_enc::stream s = qvx_enc::encode(pic, opt);
    tier_guard guard;
    for (int kind : {int{qvx_output_uyvy}, int{qvx_output_p216}}) {
        for (bool alpha : {false, true}) {
            qvx_test::output_buffer want(c.width, c.height, kind, alpha);
            qvx_test::render_model(s, want);
            // The model wrote every line of the picture (a guard byte stays untouched); the
            // odd last line of a field-coded frame belongs to no field's rows.
            const int lines = c.fields ? c.height & ~1 : c.height;
            for (int y = 0; y < lines; ++y) {
                const uint8_t* line = want.bytes.data() + static_cast<size_t>(y) * want.stride;
                // One written byte may happen to equal the 0xCD fill, so only a first pixel pair
                // that is 0xCD throughout counts as unwritten.
                ASSERT_NE(line[0] == 0xCD && line[1] == 0xCD && line[2] == 0xCD && line[3] == 0xCD,
                          true)
                    << "line " << y;
                // The stride ends in 24 guard bytes: width 17 uses 36 of 60, and byte 59 must
                // still hold the fill.
                ASSERT_EQ(line[want.stride - 1], 0xCD);
            }
            for (qvx_tier tier : tiers_to_test()) {
                qvx_force_tier(tier);
                qvx_test::output_buffer got(c.width, c.height, kind, alpha);
                qvx_decompressor d;
                ASSERT_TRUE(d.setup(qvx_format_422, c.width, c.height, !c.fields));
                EXPECT_TRUE(d.decode_frame(s.bytes.data(), s.bytes.size(), got.planes(), kind));
                ASSERT_TRUE(got.bytes == want.bytes)
                    << "kind " << kind << " alpha " << alpha << " tier " << static_cast<int>(tier);
            }
        }
    }
}

}  // namespace

TEST(QuorvexPictures, HeaderFormSmallAndOddSizes) {
    for (const int w : {8, 16, 17, 40, 61}) {
        // Height 1 is a single partial row; 33 is two rows of 16 and a third of one line.
        for (const int h : {16, 1, 24, 33}) {
            check_picture({w, h, qvx_enc::stream_form::header, false, false, 90});
            check_picture({w, h, qvx_enc::stream_form::header, true, false, 75});
        }
    }
}

TEST(QuorvexPictures, LegacyFormSmallAndOddSizes) {
    for (const int w : {8, 16, 17, 40, 45}) {
        for (const int h : {16, 24, 70, 97}) {
            check_picture({w, h, qvx_enc::stream_form::legacy, false, false, 80});
            check_picture({w, h, qvx_enc::stream_form::legacy, false, true, 60});
        }
    }
}

TEST(QuorvexPictures, BroadcastSizes) {
    // 1080 lines are 67 macroblock rows and 8 lines; widths 1928 and 1925 run 8 and 5 pixels past
    // 120 macroblocks.
    check_picture({1920, 1080, qvx_enc::stream_form::header, false, false, 90});
    check_picture({1928, 1080, qvx_enc::stream_form::header, true, false, 95});
    check_picture({1925, 720, qvx_enc::stream_form::legacy, false, false, 90});
    check_picture({1928, 1080, qvx_enc::stream_form::legacy, false, true, 90});
}

TEST(QuorvexPictures, LargePicturesDecodeOnFourWorkers) {
    tier_guard guard;
    const picture_case c{3840, 2160, qvx_enc::stream_form::header, false, false, 90};
    const qvx_enc::picture422 pic = qvx_test::synthetic_picture(c.width, c.height, 5);
    qvx_enc::options opt;
    const qvx_enc::stream s = qvx_enc::encode(pic, opt);
    qvx_test::output_buffer want(c.width, c.height, qvx_output_uyvy, false);
    qvx_test::render_model(s, want);
    qvx_decompressor d;
    ASSERT_TRUE(d.setup(qvx_format_422, c.width, c.height, true));
    // Confirms the worker path was chosen before its bytes are compared.
    EXPECT_TRUE(d.large());
    qvx_test::output_buffer got(c.width, c.height, qvx_output_uyvy, false);
    EXPECT_TRUE(d.decode_frame(s.bytes.data(), s.bytes.size(), got.planes(), qvx_output_uyvy));
    EXPECT_TRUE(got.bytes == want.bytes);

    // The workers are named and stay until release.
    int named = 0;
    // Linux lists the threads of a process here, with each name in comm. The decompressor must
    // still be alive, as its workers are counted while it holds them.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (comm >> name && name == "qvxd")
                ++named;
        }
        closedir(dir);
    }
    EXPECT_EQ(named, 4);

    // Pixel count alone doesn't decide: 1922x1200 has more pixels than 1920x1088, yet only the
    // latter is large. One object is set up again each time, so setup must also work the answer
    // out anew.
    qvx_decompressor small;
    ASSERT_TRUE(small.setup(qvx_format_422, 1920, 1080, true));
    EXPECT_FALSE(small.large());
    ASSERT_TRUE(small.setup(qvx_format_422, 1922, 1200, true));
    EXPECT_FALSE(small.large());
    ASSERT_TRUE(small.setup(qvx_format_422, 1920, 1088, true));
    EXPECT_TRUE(small.large());
}

TEST(QuorvexPictures, QualityCodesAndDequantiserReuse) {
    // Codes below 50 gain 50 and codes above 100 lose 100: 0 becomes 50, 101 becomes 1 and 255
    // becomes 155, while 50 to 100 stand for themselves. The cases sit on both sides of each
    // limit.
    struct {
        uint8_t code;
        int q;
    } cases[] = {{0, 50}, {49, 99}, {50, 50}, {100, 100}, {101, 1}, {255, 155}};
    for (const auto& c : cases) {
        qvx_decompressor d;
        ASSERT_TRUE(d.setup(qvx_format_422, 16, 16, true));
        const uint8_t frame[12] = {c.code, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::vector<uint8_t> out(64 * 16);
        qvx_planes p;
        p.plane0 = out.data();
        p.stride0 = 64;
        // Only the quality taken from the first byte matters here, so the decode result is left
        // aside.
        d.decode_picture(frame, sizeof frame, p, 0, qvx_output_uyvy);
        EXPECT_EQ(d.current_quality(), c.q) << int(c.code);
    }
}

TEST(QuorvexPictures, RowSinkHearsOfEveryLineOnceAndOnlyWhenItIsFinal) {
    // Records each line's bytes when it is reported; they must be the line's final bytes.
    struct recorder final : qvx_row_sink {
        qvx_test::output_buffer* out = nullptr;
        // Slice workers may report at the same time, so the counts are atomic; the saved lines
        // need no lock as long as each line is reported once, since each has its own vector.
        std::vector<std::atomic<int>> reports;
        std::vector<std::vector<uint8_t>> seen;
        explicit recorder(qvx_test::output_buffer& o)
            : out(&o),
              reports(static_cast<size_t>(o.height)),
              seen(static_cast<size_t>(o.height)) {}
        void lines_ready(int first, int count, int step) override {
            for (int i = 0; i < count; ++i) {
                const int y = first + i * step;
                ASSERT_TRUE(y >= 0 && y < out->height) << y;
                ++reports[static_cast<size_t>(y)];
                const uint8_t* line = out->bytes.data() + static_cast<size_t>(y) * out->stride;
                // Takes the whole stride, so a guard byte changed after the report also shows.
                seen[static_cast<size_t>(y)].assign(line, line + out->stride);
            }
        }
    };
    const picture_case cases[] = {
        {1920, 1088, qvx_enc::stream_form::header, false, false, 90},  // slice workers
        {37, 41, qvx_enc::stream_form::header, false, false, 90},
        {48, 80, qvx_enc::stream_form::legacy, false, false, 90},
        {48, 70, qvx_enc::stream_form::legacy, false, true, 90},
        {45, 40, qvx_enc::stream_form::legacy, false, false, 90},  // right-edge column
    };
    for (const picture_case& c : cases) {
        SCOPED_TRACE(describe(c));
        qvx_enc::options opt;
        opt.form = c.form;
        opt.fields = c.fields;
        const qvx_enc::stream s =
            qvx_enc::encode(qvx_test::synthetic_picture(c.width, c.height, 3), opt);
        qvx_test::output_buffer out(c.width, c.height, qvx_output_uyvy, false);
        recorder r(out);
        qvx_decompressor d;
        ASSERT_TRUE(d.setup(qvx_format_422, c.width, c.height, !c.fields));
        EXPECT_TRUE(
            d.decode_frame(s.bytes.data(), s.bytes.size(), out.planes(), qvx_output_uyvy, &r));
        // A legacy picture with a right-edge column reports nothing: its rows are final only
        // after the column; an odd last line of a field-coded frame belongs to no field.
        const bool edge = c.form == qvx_enc::stream_form::legacy && c.width % 16 >= 2;
        // 45 % 16 is 13, so that case expects no reports. The 70 lines in fields are all covered;
        // 71 would give 70.
        const int covered = edge ? 0 : (c.fields ? c.height & ~1 : c.height);
        for (int y = 0; y < c.height; ++y) {
            const size_t i = static_cast<size_t>(y);
            ASSERT_EQ(r.reports[i].load(), y < covered ? 1 : 0) << "line " << y;
            if (y < covered) {
                // The comparison runs after decoding has ended, so a line reported before its last
                // write differs.
                ASSERT_EQ(0, std::memcmp(r.seen[i].data(), out.bytes.data() + i * out.stride,
                                         static_cast<size_t>(out.stride)))
                    << "line " << y;
            }
        }
    }
}
