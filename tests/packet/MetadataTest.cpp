/*
 * Pins down which differences between two METADATA records Compare reports and what copying one
 * carries over. The cases start from the same filled-in record, alter a copy of it and compare the
 * pair in both directions.
 */
#include "packet/Buffer.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Builds a fresh record on each call, so changes made in one case cannot leak into the next; spare
// and hits keep their defaults.
std::shared_ptr<METADATA> Song() {
  auto record = std::make_shared<METADATA>();
  record->song = "Artist - Title";
  record->title = "Title";
  record->artist = "Artist";
  record->url = "http://example.org/";
  record->codec = "Vorbis";
  record->tags = {{"genre", "jazz"}, {"year", "1959"}};
  record->raw = {'a', 'b', 'c'};
  return record;
}

TEST(Metadata, CompareCountsTextsAndSizesButNotTagValuesRawBytesOrHits) {
  struct Case {
    const char* name;
    std::function<void(METADATA&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"identical copy", [](METADATA&) {}, true},
      {"tag value differs", [](METADATA& m) { m.tags["genre"] = "rock"; }, true},
      {"tag key differs, same count",
       [](METADATA& m) {
         // One key out and one in leaves two tags on both sides, so the count that Compare looks
         // at still matches.
         m.tags.erase("year");
         m.tags["mood"] = "blue";
       },
       true},
      {"raw bytes differ, same length",
       [](METADATA& m) {
         m.raw = {'x', 'y', 'z'};
       },
       true},
      {"hits differ", [](METADATA& m) { m.hits += 7; }, true},
      {"song differs", [](METADATA& m) { m.song += "!"; }, false},
      {"song differs in case only", [](METADATA& m) { m.song = "artist - title"; }, false},
      {"title differs", [](METADATA& m) { m.title = "Other"; }, false},
      {"artist differs", [](METADATA& m) { m.artist.clear(); }, false},
      {"url differs", [](METADATA& m) { m.url = "http://example.org/x"; }, false},
      {"spare alone differs", [](METADATA& m) { m.spare = "s"; }, false},
      {"codec differs", [](METADATA& m) { m.codec = "Opus"; }, false},
      {"one tag more", [](METADATA& m) { m.tags["extra"] = ""; }, false},
      {"raw one byte longer", [](METADATA& m) { m.raw.push_back('d'); }, false},
      {"text with an embedded NUL", [](METADATA& m) { m.song.push_back('\0'); }, false},
  };
  for (const auto& c : cases) {
    auto a = Song();
    auto b = std::make_shared<METADATA>(*a);
    c.change(*b);
    EXPECT_EQ(a->Compare(b), c.equal) << c.name;
    // Equality has to be symmetric, so a one-sided check would show up here.
    EXPECT_EQ(b->Compare(a), c.equal) << c.name << " (reversed)";
  }
}

TEST(Metadata, NullIsNeverEqualAndARecordEqualsItself) {
  auto a = Song();
  EXPECT_FALSE(a->Compare(nullptr));
  EXPECT_TRUE(a->Compare(a));
  auto empty = std::make_shared<METADATA>();
  // Two blank records are equal: having no content is not the same as being null.
  EXPECT_TRUE(empty->Compare(std::make_shared<METADATA>()));
  EXPECT_FALSE(empty->Compare(a));
}

TEST(Metadata, CopyCarriesTheHitCount) {
  auto a = Song();
  a->hits.fetch_add(3);
  METADATA copy(*a);
  EXPECT_EQ(copy.hits.load(), 3u);
  EXPECT_TRUE(copy.Compare(a));
  // Constructed first and assigned afterwards, so this runs the assignment operator and not the
  // copy constructor.
  METADATA assigned;
  assigned = copy;
  EXPECT_EQ(assigned.hits.load(), 3u);
  // Compared directly because Compare would miss a wrong tag value.
  EXPECT_EQ(assigned.tags, a->tags);
}

} // namespace
