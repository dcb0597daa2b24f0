/*
 * Checks the plain record structs by themselves, without a repository: what a default-built one
 * holds, that later changes to a source do not reach its copy, and that an empty text is distinct
 * from an absent one.
 */
#include "model/records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(RecordsTest, NestedRecordsDefaultToAbsent) {
  EXPECT_FALSE(ConfirmedText{}.confirmed);
  EXPECT_FALSE(ConfirmedText{}.value);
  EXPECT_FALSE(TextSlot{}.value);
  EXPECT_EQ(Recipient{}.version, 0);
  EXPECT_FALSE(Item{}.active);
}

TEST(RecordsTest, CopiesAreDeep) {
  Recipient source{.id = "r",
                   .data_flags = {"stale"},
                   .contact_check = {.confirmed = true, .value = "v"},
                   .list_a = {"a"}};
  const Recipient copy = source;
  source.data_flags.emplace_back("more");
  // Appends to the text in place; if the copy shared it, copy would read "v-changed" below.
  source.contact_check.value->append("-changed");
  source.list_a.clear();
  EXPECT_EQ(copy.data_flags, std::vector<std::string>{"stale"});
  EXPECT_TRUE(copy.contact_check.confirmed);
  EXPECT_EQ(copy.contact_check.value, "v");
  EXPECT_EQ(copy.list_a, std::vector<std::string>{"a"});
}

TEST(RecordsTest, EmptyTextIsNotAbsentText) {
  const Recipient empty{.handle = ""};
  EXPECT_TRUE(empty.handle.has_value());
  EXPECT_FALSE(Recipient{}.handle.has_value());
}

}  // namespace
}  // namespace service
