#include "proxy/body_decode.h"

#include <zlib.h>
#include <zstd.h>

#include <string>

#include <gtest/gtest.h>

namespace brelvox::proxy {
namespace {

std::string gzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A skippable frame holding payload.
std::string zstdSkippable(const std::string& payload) {
  std::string out = "\x50\x2a\x4d\x18";
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + payload;
}

TEST(BodyDecodeTest, GzipSingleAndMultiMember) {
  EXPECT_EQ(decodeGzip(gzip("hello")).value(), "hello");
  EXPECT_EQ(decodeGzip(gzip("")).value(), "");
  EXPECT_EQ(decodeGzip(gzip("one,") + gzip("") + gzip("two")).value(), "one,two");
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(decodeGzip(gzip(big) + gzip(big)).value(), big + big);
}

TEST(BodyDecodeTest, GzipBrokenInputFails) {
  std::string good = gzip("some text to compress");
  EXPECT_FALSE(decodeGzip(good.substr(0, good.size() - 3)));  // truncated trailer
  EXPECT_FALSE(decodeGzip(good.substr(0, 12)));               // truncated data
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  EXPECT_FALSE(decodeGzip(bad_crc));
  EXPECT_FALSE(decodeGzip(good + "trailing garbage"));
  EXPECT_FALSE(decodeGzip(good + std::string(4, '\0')));
  EXPECT_FALSE(decodeGzip("plain"));
  EXPECT_FALSE(decodeGzip(""));
}

TEST(BodyDecodeTest, ZstdFramesAndSkippableFrames) {
  EXPECT_EQ(decodeZstd(zstd("hello")).value(), "hello");
  EXPECT_EQ(decodeZstd(zstd("a") + zstd("b") + zstd("c")).value(), "abc");
  EXPECT_EQ(decodeZstd(zstdSkippable("meta") + zstd("x") + zstdSkippable("")).value(), "x");
  std::string good = zstd(std::string(100000, 'q') + "end");
  EXPECT_FALSE(decodeZstd(good.substr(0, good.size() - 2)));
  EXPECT_FALSE(decodeZstd(good + "junk"));
  EXPECT_FALSE(decodeZstd("not zstd"));
}

TEST(BodyDecodeTest, DecodedSizeIsCapped) {
  std::string zeros(8 << 20, '\0');
  auto gz = gzip(zeros);
  auto zs = zstd(zeros);
  ASSERT_LT(gz.size(), 64u << 10);
  auto r = decodeGzip(gz, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kDecodedBodyTooLarge));
  r = decodeZstd(zs, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kDecodedBodyTooLarge));
  // Exactly at the cap is fine, one byte over is not; members add up.
  EXPECT_EQ(decodeGzip(gzip("12345"), 5).value(), "12345");
  EXPECT_FALSE(decodeGzip(gzip("123") + gzip("456"), 5));
  EXPECT_EQ(decodeZstd(zstd("12345"), 5).value(), "12345");
  EXPECT_FALSE(decodeZstd(zstd("123") + zstd("456"), 5));
}

TEST(BodyDecodeTest, ContentEncodingTable) {
  std::string json = R"({"a":1})";
  struct Case {
    std::string encoding;
    std::string body;
    bool decoded;
  };
  const Case cases[] = {
      {"gzip", gzip(json), true},
      {"zstd", zstd(json), true},
      {"GZIP", gzip(json), false},           // exact spelling only
      {"gzip, zstd", gzip(json), false},     // no coding lists
      {"x-gzip", gzip(json), false},
      {"zstd", gzip(json), false},           // magic of the other coding
      {"gzip", json, false},                 // no magic
      {"gzip", "\x1f", false},               // too short for the magic
      {"zstd", "\x28\xb5\x2f", false},
      {"gzip", gzip(json).substr(0, 10), false},  // broken
      {"br", json, false},
  };
  for (const auto& c : cases) {
    auto got = decodeContentEncoding(c.body, c.encoding);
    EXPECT_EQ(got.decoded, c.decoded) << c.encoding;
    EXPECT_EQ(got.bytes, c.decoded ? json : c.body) << c.encoding;
  }
  // Over the cap: relayed as received.
  auto over = decodeContentEncoding(gzip(std::string(100, 'z')), "gzip", 10);
  EXPECT_FALSE(over.decoded);
}

TEST(BodyDecodeTest, GunzipForReading) {
  EXPECT_EQ(gunzipForReading(gzip("{}")), "{}");
  EXPECT_EQ(gunzipForReading("{}"), "{}");
  std::string broken = "\x1f\x8b garbage";
  EXPECT_EQ(gunzipForReading(broken), broken);
}

}  // namespace
}  // namespace brelvox::proxy
