// SHA-256 over a buffer in linear memory, written for the interpreter
// benchmark: compiled C as marker modules are (clang --target=wasm32 -O2).
// Exports: buffer() -> address of a 1 MiB input area, sha256(n) -> address
// of the 32-byte digest of the first n bytes of it.
typedef unsigned int u32;
typedef unsigned long long u64;
typedef unsigned char u8;

// The host writes its data here through the address that buffer() returns; sha256(n) hashes the
// first n bytes.
static u8 input[1 << 20];
// Static, so the pointer that sha256 returns stays valid after the call; the next call overwrites
// it.
static u8 digest[32];

static const u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// clang lowers zeroing and copying loops to these calls; there is no libc.
void* memset(void* d, int c, unsigned long n) {
  // The volatile store keeps clang from recognising this loop as a memset and compiling it back
  // into a call to itself.
  volatile u8* p = d;
  while (n--) *p++ = (u8)c;
  return d;
}

// Callers pass only shift counts from 2 to 25, so neither shift ever reaches 32.
static u32 ror(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

// Compresses one 64-byte chunk into h: it reads 16 big-endian words, extends them to 64 schedule
// words, runs 64 rounds and adds the result into the state.
static void block(u32 h[8], const u8* p) {
  u32 w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (u32)p[4 * i] << 24 | (u32)p[4 * i + 1] << 16 | (u32)p[4 * i + 2] << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    u32 s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    u32 s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // k is the eighth working variable, because h already names the state array.
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    u32 t1 = k + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    u32 t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

__attribute__((export_name("buffer"))) u8* buffer(void) { return input; }

__attribute__((export_name("sha256"))) u8* sha256(u32 n) {
  u32 h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  u32 i = 0;
  // Hashes whole 64-byte blocks straight from input; the tail of fewer than 64 bytes is padded in
  // last.
  for (; i + 64 <= n; i += 64) block(h, input + i);
  u8 last[128];
  // Zeroing last makes every byte between the 0x80 marker and the length field zero.
  memset(last, 0, sizeof last);
  u32 rest = n - i;
  for (u32 j = 0; j < rest; ++j) last[j] = input[i + j];
  last[rest] = 0x80;
  // The tail, the 0x80 byte and the 8-byte length must fit together: n=100 leaves rest=36 and 45
  // bytes fit one block; n=120 leaves rest=56 and 65 bytes need two.
  u32 len = rest + 9 <= 64 ? 64 : 128;
  u64 bits = (u64)n * 8;
  // Writes the message length in bits, big-endian, into the final 8 bytes of the padded area.
  for (int j = 0; j < 8; ++j) last[len - 1 - j] = (u8)(bits >> (8 * j));
  for (u32 j = 0; j < len; j += 64) block(h, last + j);
  for (int j = 0; j < 8; ++j) {
    digest[4 * j] = (u8)(h[j] >> 24), digest[4 * j + 1] = (u8)(h[j] >> 16);
    digest[4 * j + 2] = (u8)(h[j] >> 8), digest[4 * j + 3] = (u8)h[j];
  }
  return digest;
}
