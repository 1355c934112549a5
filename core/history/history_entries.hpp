#pragma once
// The history's entry container: unique by torrent key (hashed), by engine
// handle, and a sequence in which every changed entry moves to the front, so
// that a walk from the front meets the most recently changed entries first.
#include <functional>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "core/history/history_records.hpp"

namespace velmora::history {

struct by_change {};
struct by_key {};
struct by_handle {};

namespace bmi = boost::multi_index;

using entry_set = bmi::multi_index_container<
    history_entry,
    bmi::indexed_by<
        bmi::sequenced<bmi::tag<by_change>>,
        bmi::hashed_unique<bmi::tag<by_key>,
                           bmi::member<history_entry, lt::sha1_hash, &history_entry::key>,
                           std::hash<lt::sha1_hash>>,
        bmi::hashed_non_unique<
            bmi::tag<by_handle>,
            bmi::member<history_entry, lt::torrent_handle, &history_entry::handle>,
            std::hash<lt::torrent_handle>>>>;

struct entries_holder {
  entry_set set;
};

}  // namespace velmora::history
