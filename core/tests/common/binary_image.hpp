// Helpers of the .kivob tests: build an image around a hand-written payload,
// inflate the payload of an image, byte strings from lists of numbers, and
// the payload pieces several tests build.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::test {

// Bytes from numbers and text pieces: bytes({0x05, 'a'}) or bytes("ab").
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string header(std::uint8_t flags, std::uint32_t declared, std::uint8_t version = 1) {
  std::string out = "KIVOB";
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(flags));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(declared >> (8 * i)));
  return out;
}

inline std::string raw_deflate(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

// The unsigned LEB128 encoding the payload uses for counts and indices.
inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A payload of n nested one-element arrays around a null, after an empty
// table: the null sits at depth n, at payload offset 1 + 2n.
inline std::string nested_arrays(int n) {
  std::string p = bytes({0x00});
  for (int i = 0; i < n; ++i) p += bytes({0x06, 0x01});
  return p + bytes({0x00});
}

// An image whose header declares the payload's true length.
inline std::string image_of(std::string_view payload, std::uint8_t flags = 0) {
  return header(flags, static_cast<std::uint32_t>(payload.size())) + raw_deflate(payload);
}

// The payload of an image, inflated independently of the reader.
inline std::string payload_of(std::string_view image) {
  if (image.size() < 11) throw std::runtime_error("short image");
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(image.data() + 11));
  zs.avail_in = static_cast<uInt>(image.size() - 11);
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate");
  return out;
}

inline std::uint32_t declared_size(std::string_view image) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<unsigned char>(image[7 + i])} << (8 * i);
  return n;
}

}  // namespace kivo::test
