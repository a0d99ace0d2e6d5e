// Matcher: finds every occurrence of every pattern of a fixed set in a text,
// at a cost per byte that stays flat as the set grows.
//
// Patterns are split in two groups by length (long ones, and the few short
// ones), each with its own sampled index. For a group whose shortest pattern
// has m bytes, the text is probed only every w bytes: at each probe point the
// q-gram there (q = min(m, 4), w = m - q + 1, at most 64) is looked up. Any
// occurrence starting in the w positions up to and including a probe point
// covers that probe point's q-gram, at an offset below w from its start; so
// the index holds, for each pattern, its q-grams at offsets 0 to w-1, and
// every occurrence is found at exactly one probe point (the first one at or
// after its start). A bitmap over a hash of the q-grams rejects almost every
// probe point at the cost of one load; the rare hits look up a bucket of
// (q-gram, pattern, offset) entries and compare the candidates in full.
//
// With tokens of 12 bytes or more the text is probed at most once every 9
// bytes, at one cache-resident bitmap load each, whatever the number of
// patterns; only a text made of near-copies of many patterns costs more.
// A Matcher is immutable after construction and safe to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel::runlog {

class Matcher {
 public:
  // One occurrence: pattern index (as given to the constructor) and start.
  struct Hit {
    uint32_t pattern;
    size_t start;
  };

  Matcher() = default;
  // `patterns` must not be empty texts; duplicates are allowed (each is
  // reported on its own).
  explicit Matcher(const std::vector<std::string_view>& patterns);

  bool empty() const { return lens_.empty(); }
  size_t size() const { return lens_.size(); }

  // Appends the occurrences of all patterns in `text` to `hits` (in no
  // particular order) as long as `hits` holds fewer than `limit`; returns
  // false when more were found than fit (`hits` then holds `limit` of them).
  bool Find(std::string_view text, std::vector<Hit>& hits, size_t limit) const;
  // Sets found[i] (resized to size() when empty) for each pattern i that
  // occurs in `text`; returns true when any does.
  bool Mark(std::string_view text, std::vector<uint8_t>& found) const;

 private:
  struct Entry {
    uint32_t gram;
    uint32_t pattern;
    uint32_t offset;
  };
  // The sampled index of one group of patterns.
  struct Group {
    size_t q = 0;        // bytes per gram (1 to 4)
    size_t w = 0;        // distance between probe points
    size_t minlen = 0;   // shortest pattern of the group
    int filter_shift = 32;  // hash >> filter_shift indexes the bitmap
    int bucket_shift = 32;  // hash >> bucket_shift indexes the buckets
    std::vector<uint64_t> bitmap;
    std::vector<uint32_t> heads;  // bucket b holds entries[heads[b], heads[b+1])
    std::vector<Entry> entries;
  };

  void build(Group& g, const std::vector<uint32_t>& members);
  template <class OnHit>
  void scan(const Group& g, std::string_view text, OnHit&& on) const;
  template <class OnHit>
  void scanAll(std::string_view text, OnHit&& on) const;

  std::string arena_;            // all patterns, back to back
  std::vector<size_t> offsets_;  // start of each pattern in arena_
  std::vector<size_t> lens_;
  Group long_, short_;
};

}  // namespace wendrel::runlog
