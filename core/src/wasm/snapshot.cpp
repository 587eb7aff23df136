// Snapshots of instantiated modules and instances made from them. The state
// is taken from an instance made the ordinary way, so a snapshot cannot
// differ from a fresh instance; what is new here is only how an instance
// gets its copy.
//
// Memory is the part that costs. A module compiled from C carries its
// constant data as active segments (a table-driven module: several hundred
// KiB) and declares a few pages; copying all of it for every call cost more
// than the call itself. The snapshot keeps the memory in a sealed memfd, and
// an instance maps it MAP_PRIVATE into a region reserved for the memory's
// maximum: pages the call reads are shared with the snapshot, pages it
// writes are copied by the kernel one by one, and the region past the
// snapshot's size is anonymous zero memory for memory.grow. Where memfd is
// not available, or the memory is small and mostly zero (where the mapping
// calls cost more than the copy), the instance gets zeroed memory and the
// snapshot's non-zero runs are copied in.
#include "kivo/wasm/snapshot.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "instance_state.hpp"
#include "traps.hpp"

namespace kivo::wasm {

namespace {

// Granularity of the zero scan: the host page, the unit the kernel copies.
constexpr std::uint64_t kChunk = 4096;
// Memories up to this size whose non-zero bytes are at most kCopyLimit are
// copied rather than mapped: they come from the heap (already faulted in),
// while a mapping costs three system calls and a fault per page touched.
// Measured per instance, writing four pages (in a VM, where faults are
// dear): a 2-page memory with 1 KiB of data 7-10 us copied, 38-69 us
// mapped; 3 pages with 97 KiB of data 18-20 us copied, 46-51 us mapped; 9
// pages with 550 KiB of data 460-590 us copied (past the heap limit, into
// fresh pages), 43-55 us mapped.
constexpr std::uint64_t kCopyMemoryLimit = 256 * 1024;
constexpr std::uint64_t kCopyLimit = 128 * 1024;

struct Run {
  std::uint64_t offset;
  std::uint64_t size;
};

// The non-zero parts of `mem`, as runs of whole chunks.
std::vector<Run> nonzero_runs(const std::uint8_t* mem, std::uint64_t size) {
  std::vector<Run> runs;
  for (std::uint64_t at = 0; at < size; at += kChunk) {
    const std::uint64_t n = std::min(kChunk, size - at);
    const std::uint8_t* p = mem + at;
    const bool zero = p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
    if (zero) continue;
    if (!runs.empty() && runs.back().offset + runs.back().size == at)
      runs.back().size += n;
    else
      runs.push_back({at, n});
  }
  return runs;
}

}  // namespace

struct Snapshot::Image {
  bool has_mem = false;
  std::uint64_t mem_size = 0;
  std::uint32_t mem_max_pages = 0;
  std::vector<Table> tables;
  std::uint64_t table_elements = 0;
  std::vector<std::uint64_t> globals;
  std::vector<std::uint8_t> elem_dropped;
  std::vector<std::uint8_t> data_dropped;
  int fd = -1;                      // the memory in a sealed memfd, or -1
  std::vector<Run> runs;            // else its non-zero runs...
  std::vector<std::uint8_t> bytes;  // ...with their bytes one after the other

  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() {
#if defined(__linux__)
    if (fd >= 0) ::close(fd);
#endif
  }
};

Snapshot::~Snapshot() = default;

bool Snapshot::maps_memory() const noexcept { return image_->fd >= 0; }

namespace {

#if defined(__linux__)
// A sealed memfd holding `size` bytes of which `runs` are non-zero; -1 when
// the system offers none. The holes stay unallocated.
int memory_file(const std::uint8_t* mem, std::uint64_t size, const std::vector<Run>& runs) {
  const int fd = ::memfd_create("kivo-wasm-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (std::size_t i = 0; ok && i < runs.size(); ++i) {
    std::uint64_t done = 0;
    while (ok && done < runs[i].size) {
      const ssize_t n = ::pwrite(fd, mem + runs[i].offset + done, runs[i].size - done,
                                 static_cast<off_t>(runs[i].offset + done));
      ok = n > 0;
      if (ok) done += static_cast<std::uint64_t>(n);
    }
  }
  // Sealed, nothing can change the snapshot under the instances mapping it.
  ok = ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}
#endif

}  // namespace

std::expected<std::shared_ptr<const Snapshot>, WasmError> Snapshot::create(
    std::shared_ptr<const CompiledModule> module, std::uint64_t fuel, std::uint64_t* fuel_left,
    SnapshotMemory memory) {
  std::uint64_t left = fuel;
  auto inst = Instance::create(module, fuel, &left);
  if (fuel_left != nullptr) *fuel_left = left;
  if (!inst) return std::unexpected(std::move(inst.error()));
  try {
    std::shared_ptr<Snapshot> snap(new Snapshot());
    snap->module_ = std::move(module);
    snap->setup_fuel_ = fuel - left;
    snap->image_ = std::make_unique<Image>();
    Image& im = *snap->image_;
    Instance::State& st = *(*inst)->st_;
    im.has_mem = st.has_mem;
    im.mem_size = st.mem_size;
    im.mem_max_pages = st.mem_max_pages;
    im.tables = std::move(st.tables);
    im.table_elements = st.table_elements;
    im.globals = std::move(st.globals);
    im.elem_dropped = std::move(st.elem_dropped);
    im.data_dropped = std::move(st.data_dropped);
    if (st.has_mem && st.mem_size > 0) {
      std::vector<Run> runs = nonzero_runs(st.mem, st.mem_size);
      std::uint64_t nonzero = 0;
      for (const Run& r : runs) nonzero += r.size;
      const bool copy =
          memory == SnapshotMemory::Copy ||
          (memory == SnapshotMemory::Auto && st.mem_size <= kCopyMemoryLimit && nonzero <= kCopyLimit);
#if defined(__linux__)
      if (!copy) im.fd = memory_file(st.mem, st.mem_size, runs);
#endif
      if (im.fd < 0) {
        im.bytes.reserve(nonzero);
        for (const Run& r : runs)
          im.bytes.insert(im.bytes.end(), st.mem + r.offset, st.mem + r.offset + r.size);
        im.runs = std::move(runs);
      }
    }
    return snap;
  } catch (const std::bad_alloc&) {
    return std::unexpected(kOutOfMemory.error());
  }
}

namespace {

// The snapshot's memory mapped copy-on-write at the start of a region
// reserved for the maximum size, the rest zero; false when the host cannot.
bool map_memory(Instance::State& st, int fd) {
#if defined(__linux__)
  const std::uint64_t capacity = std::uint64_t{st.mem_max_pages} * PAGE_SIZE;
  void* region =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return false;
  void* view =
      ::mmap(region, st.mem_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_NORESERVE, fd, 0);
  if (view == MAP_FAILED) {
    ::munmap(region, capacity);
    return false;
  }
  st.mem = static_cast<std::uint8_t*>(region);
  st.mem_capacity = capacity;
  st.mem_mapped = true;
  return true;
#else
  (void)st;
  (void)fd;
  return false;
#endif
}

}  // namespace

std::expected<std::unique_ptr<Instance>, WasmError> Snapshot::instantiate(std::uint64_t fuel,
                                                                          std::uint64_t* fuel_left) const {
  if (setup_fuel_ > fuel) {
    if (fuel_left != nullptr) *fuel_left = 0;
    return std::unexpected(kOutOfFuel.error());
  }
  fuel -= setup_fuel_;
  if (fuel_left != nullptr) *fuel_left = fuel;
  try {
    std::unique_ptr<Instance> inst(new Instance(module_));
    inst->fuel_ = fuel;
    inst->st_ = std::make_unique<Instance::State>();
    Instance::State& st = *inst->st_;
    const Image& im = *image_;
    st.cm = module_.get();
    st.has_mem = im.has_mem;
    st.mem_size = im.mem_size;
    st.mem_max_pages = im.mem_max_pages;
    if (im.has_mem) {
      const bool ok = im.fd >= 0 ? map_memory(st, im.fd) : st.allocate_memory();
      if (!ok) return std::unexpected(kOutOfMemory.error());
      std::size_t at = 0;
      for (const Run& r : im.runs) {
        std::memcpy(st.mem + r.offset, im.bytes.data() + at, r.size);
        at += r.size;
      }
    }
    st.tables = im.tables;
    st.table_elements = im.table_elements;
    st.globals = im.globals;
    st.elem_dropped = im.elem_dropped;
    st.data_dropped = im.data_dropped;
    return inst;
  } catch (const std::bad_alloc&) {
    return std::unexpected(kOutOfMemory.error());
  }
}

}  // namespace kivo::wasm
