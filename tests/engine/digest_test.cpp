// The hash seam against the published test vectors of both algorithms, whole
// and fed in uneven pieces (the way an image arrives, chunk by chunk).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text/hex.h"
#include "kestrin/engine/digest.h"

namespace {

using kestrin::Digest;
using kestrin::DigestAlgorithm;

// Hashes the text by calling add on slices of at most piece bytes, then returns the digest as
// lowercase hex. For example, 43 bytes with a piece of 63 make one add call, while a piece of 1
// makes 43 calls.
std::string digestOf(DigestAlgorithm algorithm, const std::string& text, std::size_t piece)
{
    Digest digest(algorithm);
    EXPECT_TRUE(digest.ok());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // For the empty text this loop never runs, so finish alone must produce the empty-input
    // digest.
    for (std::size_t done = 0; done < text.size();) {
        // The last slice is cut to what remains: 1000000 bytes in pieces of 65537 give 15 full
        // slices and then one of 16945.
        const std::size_t n = std::min(piece, text.size() - done);
        EXPECT_TRUE(digest.add(bytes + done, n));
        done += n;
    }
    std::vector<std::uint8_t> out(kestrin::digestSize(algorithm));
    EXPECT_TRUE(digest.finish(out.data()));
    return common::lowerHex(out.data(), out.size());
}

TEST(Digest, MatchesTheTestVectorsWholeAndInPieces)
{
    struct Case {
        std::string text;
        const char* md5;
        const char* sha1;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        // A piece of 1<<30 is larger than every text, so the text goes in one call. Pieces of 63
        // and 65537 land off the 64-byte block boundaries that MD5 and SHA-1 use.
        for (const std::size_t piece : {std::size_t(1) << 30, std::size_t(1), std::size_t(63), std::size_t(65537)}) {
            if (piece == 1 && c.text.size() > 1000) continue; // a million single-byte calls prove nothing more
            EXPECT_EQ(digestOf(DigestAlgorithm::Md5, c.text, piece), c.md5) << c.text.size() << " bytes by " << piece;
            EXPECT_EQ(digestOf(DigestAlgorithm::Sha1, c.text, piece), c.sha1) << c.text.size() << " bytes by " << piece;
        }
    }
}

TEST(Digest, AMovedDigestCarriesOnWhereItWas)
{
    Digest first(DigestAlgorithm::Sha1);
    const std::string a = "ab", b = "c";
    ASSERT_TRUE(first.add(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    // The move comes after "ab" and before "c", so matching the "abc" vector proves the running
    // state travelled with it.
    Digest moved = std::move(first);
    ASSERT_TRUE(moved.add(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    // SHA-1 digests are 20 bytes.
    std::uint8_t out[20];
    ASSERT_TRUE(moved.finish(out));
    EXPECT_EQ(common::lowerHex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
