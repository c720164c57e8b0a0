#pragma once
#include <zk_test_support/hostile_files.hpp>

namespace ambrel_test {
using zk::test_support::hostile_entries;
using zk::test_support::hostile_entry;
using zk::test_support::make_hostile;
using zk::test_support::name_of;
using zk::test_support::reason_of;
using zk::test_support::returns_in_time;
} // namespace ambrel_test
