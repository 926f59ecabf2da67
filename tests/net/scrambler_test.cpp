// Tests of the payload scrambler.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "message_builder.hpp"
#include "net/network_message.hpp"
#include "net/scrambler.hpp"

namespace qiv::net {
namespace {

// Checks that scrambling a message and unscrambling it restores its extension, payload and
// version, for both the keystream and the mixing variant. A message's type and version select the
// variant, and a flag in the version field records whether it is scrambled, so the two calls must
// alternate to have an effect. The later tests call the mixing and XOR routines directly on byte
// arrays.
struct type_version {
    uint16_t type, version;
};
// The pairs lie on both sides of each switch to the mixing variant: between versions 3 and 4 for
// type 0, and between 2 and 3 for types 1 and 2. Type 5 stands for types without a switch.
const type_version every_pair[] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 6}, {1, 1}, {1, 2},
                                   {1, 3}, {1, 4}, {2, 1}, {2, 2}, {2, 3}, {5, 1}};

TEST(Scrambler, VariantByTypeAndVersion) {
    EXPECT_EQ(scramble_variant_for(0, 3), scramble_variant::keystream);
    EXPECT_EQ(scramble_variant_for(0, 4), scramble_variant::mixing);
    EXPECT_EQ(scramble_variant_for(1, 2), scramble_variant::keystream);
    EXPECT_EQ(scramble_variant_for(1, 3), scramble_variant::mixing);
    EXPECT_EQ(scramble_variant_for(2, 2), scramble_variant::keystream);
    EXPECT_EQ(scramble_variant_for(2, 3), scramble_variant::mixing);
    EXPECT_EQ(scramble_variant_for(9, 100), scramble_variant::keystream);
    EXPECT_EQ(scramble_variant_for(0, 0x8004), scramble_variant::mixing);  // flag ignored
}

// Every variant, every length 0..300 of payload, and extension sizes that are not a
// multiple of eight (the keystream carries its state from extension to payload).
TEST(Scrambler, RoundTripsEveryLengthAndPair) {
    for (const auto& pair : every_pair) {
        for (uint32_t extension : {8u, 9u, 13u, 57u}) {
            for (size_t length = 0; length <= 300; ++length) {
                // The seeds vary with the length and the extension size, so data left from an
                // earlier round would not match. ASSERT ends the test at the first mismatch
                // instead of repeating it over up to 15652 combinations.
                message_ref m(message_create(pair.type, pair.version, extension,
                                             static_cast<uint32_t>(length), 0));
                const auto payload = test::pattern_payload(length, static_cast<uint32_t>(length));
                const auto ext = test::pattern_payload(extension, 7 + extension);
                std::memcpy(message_extension(m.get()), ext.data(), extension);
                message_append_payload(m.get(), payload.data(), length);
                scramble_message(m.get());
                auto* h = network_message_header_of(m.get());
                ASSERT_TRUE(h->version & message_scrambled_flag);
                ASSERT_TRUE(unscramble_message(m.get()));
                ASSERT_EQ(h->version, pair.version);
                ASSERT_EQ(0, std::memcmp(message_extension(m.get()), ext.data(), extension))
                    << pair.type << "/" << pair.version << " ext " << extension << " len "
                    << length;
                // An empty payload has no bytes to compare, so its chunk is not touched.
                if (length > 0) {
                    ASSERT_EQ(
                        0, std::memcmp(message_payload_chunk(m.get(), 0), payload.data(), length));
                }
            }
        }
    }
}

TEST(Scrambler, OnlyMetadataPayloadsAreScrambled) {
    for (uint16_t type : {0, 1, 2}) {
        // The extension size is passed as 0 and read back from the message. It must not be zero
        // there, because comparing zero bytes reports equality and the last check would fail.
        message_ref m(message_create(type, 0, 0, 64, 0));
        const auto payload = test::pattern_payload(64, 3);
        message_append_payload(m.get(), payload.data(), 64);
        std::vector<uint8_t> extension(
            message_extension(m.get()),
            message_extension(m.get()) + message_extension_size(m.get()));
        scramble_message(m.get());
        const bool payload_same =
            0 == std::memcmp(message_payload_chunk(m.get(), 0), payload.data(), 64);
        EXPECT_EQ(payload_same, type != message_metadata) << type;
        // The extension is scrambled for each of the three types, even where the payload is left
        // readable.
        EXPECT_NE(0, std::memcmp(message_extension(m.get()), extension.data(), extension.size()));
    }
}

TEST(Scrambler, FlagDecidesWhatHappens) {
    message_ref m(message_create(message_metadata, 0, 0, 0, 0));
    EXPECT_FALSE(unscramble_message(m.get()));  // plain: reported, nothing changes
    scramble_message(m.get());
    std::vector<uint8_t> once(message_extension(m.get()), message_extension(m.get()) + 8);
    // Without the flag check a second pass would scramble the bytes again, and a single unscramble
    // could not restore them.
    scramble_message(m.get());  // already scrambled: unchanged
    EXPECT_EQ(0, std::memcmp(once.data(), message_extension(m.get()), 8));
    EXPECT_TRUE(unscramble_message(m.get()));
    EXPECT_FALSE(unscramble_message(m.get()));
}

// The mixing variant is the pad alone below one whole word, so it is XOR-linear
// there; with whole words it mixes every word and its inverse undoes it.
TEST(Scrambler, MixingRegions) {
    uint8_t zero[7] = {}, ones[7];
    std::memset(ones, 0xff, 7);
    // Both arrays are XORed with the same pad despite different seeds, so the pad cancels out:
    // with a pad byte of 0x5A the results are 0x5A and 0xA5, whose XOR is 0xFF.
    mixing_scramble(zero, 7, 1234);
    mixing_scramble(ones, 7, 99);  // the seed plays no part below 8 bytes
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(zero[i] ^ ones[i], 0xff);

    auto a = test::pattern_payload(200, 1);
    auto b = a;
    mixing_scramble(b.data(), b.size(), 42);
    // The 200 bytes are exactly 25 words of 8, with no tail. Unscrambling needs the same seed, 42,
    // as the seed counts from one whole word on.
    for (size_t word = 0; word < 25; ++word)
        EXPECT_NE(0, std::memcmp(a.data() + 8 * word, b.data() + 8 * word, 8)) << word;
    mixing_unscramble(b.data(), b.size(), 42);
    EXPECT_EQ(a, b);
}

TEST(Scrambler, XorIntoMatchesBytewiseXor) {
    // The lengths sit just below, at and just above 16 and 64, where code that works in blocks
    // passes to its tail. Length 0 may come with null pointers, as an empty vector's data can be
    // null.
    for (size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 200}) {
        auto d = test::pattern_payload(length, 5), s = test::pattern_payload(length, 6);
        auto want = d;
        for (size_t i = 0; i < length; ++i)
            want[i] ^= s[i];
        xor_into(d.data(), s.data(), length);
        EXPECT_EQ(d, want) << length;
    }
}

}  // namespace
}  // namespace qiv::net
