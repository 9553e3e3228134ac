/*
 * Turns directory entries into disk positions and a batch of positions into a visiting order.
 * entry_place hands its freshly opened descriptor to first_extent_place, and a failure in either
 * gives a DiskPlace whose known is false. disk_order works on those values alone and touches no
 * file.
 */
#include "disk_order.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "look.h"
#include "support/guard.h"

namespace dunor {

DiskPlace first_extent_place(int fd, dev_t dev) {
  // One extent asked for: the first.
  alignas(struct fiemap) unsigned char ask[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
  // Zeroed flags ask for no sync first, so data not yet written out shows as a delayed allocation.
  memset(ask, 0, sizeof ask);
  auto* map = reinterpret_cast<struct fiemap*>(ask);
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 1;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return {};
  const struct fiemap_extent& first = map->fm_extents[0];
  if (first.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) return {};
  return {dev, first.fe_physical, true};
}

DiskPlace entry_place(int dir_fd, const char* name, const struct stat& seen) {
  FdGuard look(look_open(dir_fd, name, false));
  if (look.get() < 0) return {};
  struct stat looked;
  if (::fstat(look.get(), &looked) != 0 || judge_entry(looked, &seen) != EntryIs::EXPECTED)
    return {};
  FdGuard fd(open_looked(look.get(), looked, dir_fd, name, false, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return {};
  return first_extent_place(fd.get(), looked.st_dev);
}

std::vector<size_t> disk_order(const std::vector<DiskPlace>& places) {
  std::vector<size_t> order(places.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<dev_t> devices;               // in the order first met
  std::vector<size_t> rank(places.size());  // of each file's device in `devices`
  std::vector<size_t> known;                // the positions of the files of known place
  for (size_t i = 0; i < places.size(); ++i) {
    if (!places[i].known) continue;
    known.push_back(i);
    const auto at = std::find(devices.begin(), devices.end(), places[i].dev);
    // Taken before the push, which invalidates the iterator: a device not met yet gets the index
    // it is about to have.
    rank[i] = static_cast<size_t>(at - devices.begin());
    if (at == devices.end()) devices.push_back(places[i].dev);
  }
  std::vector<size_t> taken = known;
  std::stable_sort(taken.begin(), taken.end(), [&](size_t a, size_t b) {
    if (rank[a] != rank[b]) return rank[a] < rank[b];
    return places[a].offset < places[b].offset;
  });
  // Offsets 30, unknown, 10 on one device give known {0, 2} and taken {2, 0}, so the order is 2,
  // 1, 0.
  for (size_t k = 0; k < known.size(); ++k) order[known[k]] = taken[k];
  return order;
}

}  // namespace dunor
