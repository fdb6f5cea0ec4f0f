/*
 * Tests the Kernel, the host side of the plugin memory interface, directly and without a wasm
 * engine, plus the Wasi shim over a plain buffer. Each call begins with BeginCall, which empties
 * the arena, clears any trap, output and error, and sets the input; vars persist across calls. Put
 * and Get play the guest's part through the store and load methods. The cases cover the block
 * allocator's reuse, coalescing, zeroing, bounds, caps and bookkeeping. They also check that the
 * first fault stays as the trap until the next BeginCall, and the limits on output, error, vars
 * and log lines.
 */
#include "plugins/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/wasi.h"

namespace ferrow::plugins {
namespace {

// Copies `s` into a fresh arena block the way a guest does, 8 bytes at a time.
uint64_t Put(Kernel& k, std::string_view s) {
  // Writes whole 8-byte words first, then the remaining 0 to 7 bytes singly. For the 12-byte
  // "secretsecret" that is one StoreU64 and four StoreU8.
  uint64_t h = k.Alloc(s.size());
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    k.StoreU64(h + i, v);
  }
  for (; i < s.size(); ++i) k.StoreU8(h + i, static_cast<uint8_t>(s[i]));
  return h;
}

std::string Get(Kernel& k, uint64_t h) {
  std::string out;
  // A handle that starts no block has length 0, so Get returns "".
  for (uint64_t i = 0; i < k.Length(h); ++i) out.push_back(static_cast<char>(k.LoadU8(h + i)));
  return out;
}

TEST(Kernel, AllocFreeLengthAndReuse) {
  Kernel k;
  k.BeginCall("");
  uint64_t a = k.Alloc(10);
  uint64_t b = k.Alloc(3);
  // A zero-byte request still gets a nonzero handle of length 0, keeping 0 free to mean failure.
  uint64_t z = k.Alloc(0);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(z, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(k.Length(a), 10u);
  EXPECT_EQ(k.Length(b), 3u);
  EXPECT_EQ(k.Length(z), 0u);
  EXPECT_EQ(k.Length(a + 1), 0u);  // inside a block is not a block
  EXPECT_EQ(k.Length(0), 0u);
  k.Free(a);
  EXPECT_EQ(k.Length(a), 0u);
  // An 8-byte request fits the freed 10-byte block, so the allocator hands back the same start.
  uint64_t c = k.Alloc(8);  // fits the freed block
  EXPECT_EQ(c, a);
  k.Free(12345);  // unknown handles are ignored
  k.Free(0);
  EXPECT_EQ(k.trap(), nullptr);
}

TEST(Kernel, FreedNeighboursCoalesce) {
  Kernel k;
  k.BeginCall("");
  uint64_t a = k.Alloc(16), b = k.Alloc(16), c = k.Alloc(16);
  (void)k.Alloc(16);  // keeps the three away from the top
  k.Free(a);
  k.Free(c);
  k.Free(b);
  // Freeing a, then c, then b merges the three 16-byte blocks and their headers into one, so a
  // 48-byte request starts at a.
  EXPECT_EQ(k.Alloc(48), a);  // one block again
  EXPECT_EQ(k.trap(), nullptr);
}

TEST(Kernel, NewBlocksAreZeroed) {
  Kernel k;
  k.BeginCall("");
  uint64_t a = Put(k, "secretsecret");
  k.Free(a);
  // The freed block is reused at the same size, and reading zeros shows "secret" did not survive.
  uint64_t b = k.Alloc(12);
  EXPECT_EQ(Get(k, b), std::string(12, '\0'));
}

TEST(Kernel, AccessOutsideABlockTraps) {
  struct Case {
    const char* name;
    std::function<void(Kernel&, uint64_t)> op;
    const char* text;
  };
  // Each case runs on a fresh Kernel with input "abc" and one 16-byte block h, and must fault with
  // a message naming the operation. For example, h+12 as a u64 spans bytes 12 to 19 of a 16-byte
  // block, and InputLoadU64(0) needs 8 bytes of a 3-byte input.
  const std::vector<Case> cases = {
      {"load past end", [](Kernel& k, uint64_t h) { k.LoadU8(h + 16); }, "load_u8: offset"},
      {"load_u64 straddling end", [](Kernel& k, uint64_t h) { k.LoadU64(h + 12); }, "load_u64: offset"},
      {"store at null", [](Kernel& k, uint64_t) { k.StoreU8(0, 1); }, "store_u8: offset 0"},
      {"store far", [](Kernel& k, uint64_t) { k.StoreU64(UINT64_MAX - 3, 1); }, "store_u64"},
      {"freed block", [](Kernel& k, uint64_t h) { k.Free(h); k.LoadU8(h); }, "outside allocated memory"},
      {"output overrun", [](Kernel& k, uint64_t h) { k.OutputSet(h, 17); }, "output_set"},
      {"output wraps", [](Kernel& k, uint64_t h) { k.OutputSet(h + 8, UINT64_MAX - 4); }, "output_set"},
      {"error not a block", [](Kernel& k, uint64_t h) { k.ErrorSet(h + 1); }, "error_set"},
      {"input past end", [](Kernel& k, uint64_t) { k.InputLoadU8(3); }, "input_load_u8"},
      {"input_u64 past end", [](Kernel& k, uint64_t) { k.InputLoadU64(0); }, "input_load_u64"},
      {"http refused", [](Kernel& k, uint64_t h) { k.HttpRequest(h, 0); }, "no network access"},
      {"arena cap", [](Kernel& k, uint64_t) { k.Alloc(uint64_t{1} << 40); }, "memory limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k;
    k.BeginCall("abc");
    uint64_t h = k.Alloc(16);
    c.op(k, h);
    ASSERT_NE(k.trap(), nullptr);
    EXPECT_EQ(k.trap()->kind, Trap::Kind::kFault);
    EXPECT_NE(k.trap()->message.find(c.text), std::string::npos) << k.trap()->message;
    // The next call starts clean.
    k.BeginCall("");
    EXPECT_EQ(k.trap(), nullptr);
  }
}

TEST(Kernel, FirstTrapWins) {
  Kernel k;
  k.BeginCall("");
  // The load at 0 faults first; the later http refusal leaves that trap unchanged.
  k.LoadU8(0);
  k.HttpRequest(0, 0);
  ASSERT_NE(k.trap(), nullptr);
  EXPECT_NE(k.trap()->message.find("load_u8"), std::string::npos);
}

TEST(Kernel, ArenaCapCountsLiveBlocks) {
  KernelLimits lim;
  lim.arena_bytes = 4096;
  Kernel k(lim);
  k.BeginCall("");
  // Two 2000-byte blocks fit in 4096 bytes. A third would bring live bytes to 6000, so Alloc
  // returns 0 and traps.
  EXPECT_NE(k.Alloc(2000), 0u);
  EXPECT_NE(k.Alloc(2000), 0u);
  EXPECT_EQ(k.Alloc(2000), 0u);
  ASSERT_NE(k.trap(), nullptr);
  // A new call empties the arena.
  k.BeginCall("");
  EXPECT_NE(k.Alloc(4000), 0u);
  EXPECT_EQ(k.trap(), nullptr);
}

TEST(Kernel, SmallBlocksUntilRefusedKeepTheBooksWithinTheArena) {
  KernelLimits lim;
  lim.arena_bytes = uint64_t{16} << 20;
  Kernel k(lim);
  k.BeginCall("");
  std::vector<uint64_t> blocks;
  // Allocates until Alloc returns 0. With a 16 MiB arena, more than 262144 blocks must fit, so
  // each 1-byte block costs under 64 bytes.
  for (uint64_t h; (h = k.Alloc(1)) != 0;) blocks.push_back(h);
  ASSERT_NE(k.trap(), nullptr);
  EXPECT_NE(k.trap()->message.find("memory limit exceeded"), std::string::npos);
  const uint64_t arena = k.limits().arena_bytes;
  EXPECT_GT(blocks.size(), arena / 64);  // small blocks cost a small header
  EXPECT_LE(k.bookkeeping_bytes(), arena / 32);

  // The same blocks again with every other one freed: each hole is found
  // again, and a request that no hole holds is refused.
  k.BeginCall("");
  const size_t count = blocks.size();
  blocks.clear();
  // The same count fits again because BeginCall emptied the arena.
  for (size_t i = 0; i < count; ++i) blocks.push_back(k.Alloc(1));
  ASSERT_EQ(k.trap(), nullptr);
  std::set<uint64_t> holes;
  // Frees every even index but never the last block. Each hole is therefore followed by a live
  // block, and no two holes merge.
  for (size_t i = 0; i + 1 < count; i += 2) {
    k.Free(blocks[i]);
    holes.insert(blocks[i]);
  }
  const uint64_t books = k.bookkeeping_bytes();
  std::set<uint64_t> refilled;
  // Each hole takes an 8-byte request, yet no hole and no free space takes 17 bytes. Neither the
  // refills nor the refusal change the bookkeeping size.
  for (size_t i = 0; i < holes.size(); ++i) refilled.insert(k.Alloc(8));
  EXPECT_EQ(refilled, holes);
  EXPECT_EQ(k.trap(), nullptr);
  EXPECT_EQ(k.Alloc(17), 0u);
  ASSERT_NE(k.trap(), nullptr);
  EXPECT_EQ(k.bookkeeping_bytes(), books);
}

// Random allocations and frees against a model: blocks never overlap, every
// byte of a live block is reachable, the byte after its end never is, and
// Length answers for block starts only.
TEST(Kernel, AllocatorAgreesWithAModel) {
  KernelLimits lim;
  // A 256 KiB arena is small enough that the loop reaches the cap and exercises the reset path.
  lim.arena_bytes = 256 << 10;
  Kernel k(lim);
  k.BeginCall("");
  std::map<uint64_t, uint64_t> live;  // handle -> length
  uint64_t seed = 42;
  auto next = [&] {
    // A fixed-seed linear congruential step that keeps the high bits, so every run sees the same
    // sequence and a failing step can be replayed.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (int step = 0; step < 20000; ++step) {
    // Roughly two steps in three allocate; a free happens only when something is live.
    if (live.empty() || next() % 3 != 0) {
      // One size in five is drawn up to 4095 bytes, the rest below 40, zero included.
      const uint64_t n = next() % 5 == 0 ? next() % 4096 : next() % 40;
      const uint64_t h = k.Alloc(n);
      // A refused allocation traps. BeginCall then empties the arena, so the model is emptied as
      // well.
      if (h == 0) {
        ASSERT_NE(k.trap(), nullptr);
        k.BeginCall("");
        live.clear();
        continue;
      }
      // The new block must end at or before the next live handle and start at or after the end of
      // the previous one.
      auto after = live.lower_bound(h);
      if (after != live.end()) {
        ASSERT_LE(h + n, after->first) << "step " << step;
      }
      if (after != live.begin()) {
        auto before = std::prev(after);
        ASSERT_LE(before->first + before->second, h) << "step " << step;
      }
      live[h] = n;
      // Marks the last byte so it can be told apart from the zero fill.
      if (n > 0) k.StoreU8(h + n - 1, 0xab);
    } else {
      auto it = live.begin();
      std::advance(it, static_cast<long>(next() % live.size()));
      k.Free(it->first);
      live.erase(it);
    }
    // Every 97th step checks every live block against the model.
    if (step % 97 == 0) {
      for (const auto& [h, n] : live) {
        ASSERT_EQ(k.Length(h), n);
        if (n > 1) {
          ASSERT_EQ(k.Length(h + 1), 0u);
        }
        if (n > 0) {
          ASSERT_EQ(k.LoadU8(h + n - 1), 0xabu);
          // The middle byte reads 0 unless it is also the last byte (n of 1 or 2), which holds
          // 0xab.
          ASSERT_EQ(k.LoadU8(h + n / 2), n / 2 == n - 1 ? 0xabu : 0u);
        }
      }
      ASSERT_EQ(k.trap(), nullptr) << "step " << step;
      if (!live.empty()) {
        // On a copy: the trap would stay for the rest of the call.
        auto it = live.begin();
        std::advance(it, static_cast<long>(next() % live.size()));
        Kernel probe = k;
        probe.LoadU8(it->first + it->second);
        ASSERT_NE(probe.trap(), nullptr) << "step " << step << " handle " << it->first;
      }
    }
  }
}

TEST(Kernel, InputOutputErrorRoundTrip) {
  Kernel k;
  // The input is longer than 8 bytes, so both the word loop and the tail loop run.
  const std::string input = "{\"a\":1,\"long enough for u64 loads\":true}";
  k.BeginCall(input);
  ASSERT_EQ(k.InputLength(), input.size());
  // Read the input the way a guest does: 8 bytes, then the tail byte by byte.
  std::string seen;
  uint64_t i = 0;
  for (; i + 8 <= k.InputLength(); i += 8) {
    uint64_t v = k.InputLoadU64(i);
    seen.append(reinterpret_cast<const char*>(&v), 8);
  }
  for (; i < k.InputLength(); ++i) seen.push_back(static_cast<char>(k.InputLoadU8(i)));
  EXPECT_EQ(seen, input);
  // The input is also exposed as a block at InputOffset, readable with the ordinary loads.
  EXPECT_EQ(Get(k, k.InputOffset()), input);

  uint64_t out = Put(k, "result bytes\n");
  // Output takes only the first 6 bytes of the 13-byte block.
  k.OutputSet(out, 6);
  EXPECT_EQ(k.output(), "result");
  uint64_t err = Put(k, "it broke");
  k.ErrorSet(err);
  ASSERT_TRUE(k.error().has_value());
  EXPECT_EQ(*k.error(), "it broke");
  EXPECT_EQ(Get(k, k.ErrorGet()), "it broke");
  // ErrorSet(0) clears the error instead of faulting.
  k.ErrorSet(0);
  EXPECT_FALSE(k.error().has_value());
  EXPECT_EQ(k.trap(), nullptr);

  // BeginCall resets output and error and replaces the input.
  k.BeginCall("x");
  EXPECT_EQ(k.output(), "");
  EXPECT_FALSE(k.error().has_value());
  EXPECT_EQ(k.InputLength(), 1u);
}

TEST(Kernel, OutputAndErrorAreBounded) {
  KernelLimits lim;
  lim.output_bytes = 8;
  lim.error_bytes = 4;
  Kernel k(lim);
  k.BeginCall("");
  uint64_t h = Put(k, "0123456789");
  // An oversized error is cut to error_bytes (4) without a trap. Output traps when too long: 8
  // bytes fit, 9 do not.
  k.ErrorSet(h);
  EXPECT_EQ(*k.error(), "0123");
  k.OutputSet(h, 8);
  EXPECT_EQ(k.output(), "01234567");
  k.OutputSet(h, 9);
  ASSERT_NE(k.trap(), nullptr);
  EXPECT_NE(k.trap()->message.find("exceeds the limit"), std::string::npos);
}

TEST(Kernel, VarsPersistAcrossCallsAndAreBounded) {
  KernelLimits lim;
  lim.var_bytes = 16;
  Kernel k(lim);
  k.BeginCall("");
  k.VarSet(Put(k, "count"), Put(k, "1"));
  EXPECT_EQ(k.VarGet(Put(k, "missing")), 0u);
  k.BeginCall("");
  uint64_t v = k.VarGet(Put(k, "count"));
  ASSERT_NE(v, 0u);
  EXPECT_EQ(Get(k, v), "1");
  // Replacing counts only the new value.
  k.VarSet(Put(k, "count"), Put(k, "12345678901"));  // 5 + 11 = 16
  EXPECT_EQ(k.trap(), nullptr);
  // "other" with "x" adds 6 bytes to the 16 already stored, so it exceeds var_bytes.
  k.VarSet(Put(k, "other"), Put(k, "x"));
  ASSERT_NE(k.trap(), nullptr);
  EXPECT_NE(k.trap()->message.find("vars exceed"), std::string::npos);
  k.BeginCall("");
  // A value of 0 removes the var, freeing its 16 bytes so "other" fits.
  k.VarSet(Put(k, "count"), 0);  // removes
  EXPECT_EQ(k.VarGet(Put(k, "count")), 0u);
  k.VarSet(Put(k, "other"), Put(k, "x"));
  EXPECT_EQ(k.trap(), nullptr);
}

TEST(Kernel, ConfigIsEmptyUnlessGiven) {
  Kernel k;
  k.BeginCall("");
  EXPECT_EQ(k.ConfigGet(Put(k, "key")), 0u);
  // Before SetConfig the key is unknown and ConfigGet returns 0; afterwards it returns a block
  // holding the value.
  k.SetConfig({{"key", "value"}});
  EXPECT_EQ(Get(k, k.ConfigGet(Put(k, "key"))), "value");
}

TEST(Kernel, LogsAreLevelledAndBounded) {
  std::vector<std::pair<LogLevel, std::string>> got;
  KernelLimits lim;
  lim.log_lines_per_call = 3;
  lim.log_line_bytes = 5;
  // The limits allow 3 lines per call and 5 bytes per line.
  Kernel k(lim, [&](LogLevel l, std::string_view t) { got.emplace_back(l, std::string(t)); });
  k.set_min_log_level(LogLevel::kDebug);  // standard output logs at debug
  k.BeginCall("");
  // The trace line is filtered and does not use the budget. The warn line is cut to 5 bytes.
  // stdout emits "one" and leaves "tw" unemitted, stderr emits "err", and the third line exhausts
  // the budget, so the error line is dropped.
  k.Log(LogLevel::kTrace, Put(k, "hidden"));  // below the minimum
  k.Log(LogLevel::kWarn, Put(k, "careful now"));
  k.WriteStdio(1, "one\ntw");
  k.WriteStdio(2, "err\n");
  k.Log(LogLevel::kError, Put(k, "dropped: over budget"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(LogLevel::kWarn, std::string("caref")));
  EXPECT_EQ(got[1].second, "one");
  EXPECT_EQ(got[2].second, "err");
  EXPECT_EQ(k.GetLogLevel(), 1);
}

// A guest memory for the shim: a plain buffer.
struct Buffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(256);
  // The callback Wasi uses to obtain the current memory view, with self pointing at the Buffer.
  static GuestMemory Get(void* self) {
    auto* b = static_cast<Buffer*>(self);
    return GuestMemory{b->bytes.data(), b->bytes.size()};
  }
  uint32_t u32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  void setU32(size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
};

TEST(Wasi, ClosedBoxAnswers) {
  Kernel k;
  k.BeginCall("");
  Buffer mem;
  Wasi w(k);
  w.set_memory(&Buffer::Get, &mem);

  // fd 3 has no preopened directory.
  EXPECT_EQ(w.FdPrestatGet(3, 0), wasi_errno::kBadf);  // no preopens
  EXPECT_EQ(w.FdPrestatDirName(3, 0, 8), wasi_errno::kBadf);
  mem.setU32(0, 99);
  mem.setU32(4, 99);
  // Both counts are written as 0 over the 99s placed there.
  EXPECT_EQ(w.EnvironSizesGet(0, 4), wasi_errno::kSuccess);
  EXPECT_EQ(mem.u32(0), 0u);
  EXPECT_EQ(mem.u32(4), 0u);
  EXPECT_EQ(w.ArgsSizesGet(0, 4), wasi_errno::kSuccess);
  mem.setU32(8, 99);
  // Reading stdin reports 0 bytes read; fd 5 is unknown.
  EXPECT_EQ(w.FdRead(0, 16, 1, 8), wasi_errno::kSuccess);
  EXPECT_EQ(mem.u32(8), 0u);  // end of file
  EXPECT_EQ(w.FdRead(5, 16, 1, 8), wasi_errno::kBadf);
  // fd 1 is not seekable, while fd 7 is not open at all.
  EXPECT_EQ(w.FdSeek(1, 0, 0, 8), wasi_errno::kSpipe);
  EXPECT_EQ(w.FdSeek(7, 0, 0, 8), wasi_errno::kBadf);
  EXPECT_EQ(w.FdClose(9), wasi_errno::kBadf);
  EXPECT_EQ(w.FdFdstatSetFlags(9, 0), wasi_errno::kBadf);
  EXPECT_EQ(w.FdFdstatGet(1, 32), wasi_errno::kSuccess);
  EXPECT_EQ(mem.bytes[32], 2);  // character device
  EXPECT_EQ(w.FdFdstatGet(4, 32), wasi_errno::kBadf);
  // Clock id 9 is rejected. Clock 0 writes a nanosecond timestamp at offset 64.
  EXPECT_EQ(w.ClockTimeGet(9, 0, 0), wasi_errno::kInval);
  EXPECT_EQ(w.ClockTimeGet(0, 0, 64), wasi_errno::kSuccess);
  uint64_t t;
  std::memcpy(&t, mem.bytes.data() + 64, 8);
  EXPECT_GT(t, uint64_t{1600000000} * 1000000000u);
  EXPECT_EQ(k.trap(), nullptr);
}

TEST(Wasi, PointersOutsideMemoryGiveEfault) {
  Kernel k;
  k.BeginCall("");
  Buffer mem;
  Wasi w(k);
  w.set_memory(&Buffer::Get, &mem);
  // Each pointer runs past the 256-byte buffer: 254+4, 250+8, 200+100, and an iovec array near the
  // top of the 32-bit range.
  EXPECT_EQ(w.EnvironSizesGet(254, 0), wasi_errno::kFault);
  EXPECT_EQ(w.ClockTimeGet(1, 0, 250), wasi_errno::kFault);
  EXPECT_EQ(w.RandomGet(200, 100), wasi_errno::kFault);
  EXPECT_EQ(w.FdWrite(1, 0xFFFFFFF0u, 4, 0), wasi_errno::kFault);
  // An iovec whose buffer runs past the end.
  mem.setU32(0, 250);
  mem.setU32(4, 10);
  // The iovec at 0 names 10 bytes from 250, ending at 260.
  EXPECT_EQ(w.FdWrite(1, 0, 1, 16), wasi_errno::kFault);
  // These bad pointers produce an errno, not a trap.
  EXPECT_EQ(k.trap(), nullptr);
}

TEST(Wasi, FdWriteGoesToTheLogAndProcExitTraps) {
  std::vector<std::string> got;
  Kernel k({}, [&](LogLevel, std::string_view t) { got.emplace_back(t); });
  k.set_min_log_level(LogLevel::kDebug);
  k.BeginCall("");
  Buffer mem;
  Wasi w(k);
  w.set_memory(&Buffer::Get, &mem);
  // Two iovecs hold "hello\nwor" and "ld\n". The partial "wor" waits for the next buffer, so the
  // log gets "hello" and "world", and 12 bytes are reported written at offset 16.
  std::memcpy(mem.bytes.data() + 100, "hello\nwor", 9);
  std::memcpy(mem.bytes.data() + 120, "ld\n", 3);
  mem.setU32(0, 100);
  mem.setU32(4, 9);
  mem.setU32(8, 120);
  mem.setU32(12, 3);
  EXPECT_EQ(w.FdWrite(1, 0, 2, 16), wasi_errno::kSuccess);
  EXPECT_EQ(mem.u32(16), 12u);
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(w.FdWrite(3, 0, 2, 16), wasi_errno::kBadf);

  // 64 random bytes at offset 128 fit within the buffer.
  EXPECT_EQ(w.RandomGet(128, 64), wasi_errno::kSuccess);
  // ProcExit records an exit trap carrying its code, not a fault.
  w.ProcExit(3);
  ASSERT_NE(k.trap(), nullptr);
  EXPECT_EQ(k.trap()->kind, Trap::Kind::kExit);
  EXPECT_EQ(k.trap()->exit_code, 3u);
}

}  // namespace
}  // namespace ferrow::plugins
