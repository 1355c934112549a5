#pragma once
// The update feed ("appcast"): an RSS document whose items are the nodes at
// /rss/channel/item, each offering one package in its "enclosure".
//
// Reading is confined: no network access, no entity substitution, and a
// document with a DTD (where entities and external subsets live) is refused
// whole. Within an item each child element is known by its name; one in the
// update namespace (appcast_namespace, whatever prefix the document gives
// it) is known as "update:<local name>", one in another namespace as
// "{<namespace>}<local name>" (so no prefix can pass for the update
// namespace). Of several children of one name, one is chosen by
// "xml:lang": the preferred language, then its language part ("pt" of
// "pt-br"), then the first child without a language, then the first child.
// Attributes are keyed the same way ("url", "update:shortVersionString",
// "xml:lang").
//
// An item whose enclosure has no http(s) "url" is refused, and with it the
// whole document. Pure; any thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::string_view appcast_namespace =
    "https://www.velmora.net/xml-namespaces/update";

using appcast_attributes = std::map<std::string, std::string>;

struct appcast_item {
  std::optional<appcast_attributes> enclosure;  // "enclosure"
  std::vector<appcast_attributes> deltas;       // "update:deltas": its enclosures
  std::vector<std::string> tags;                // "update:tags": its children's names
  // Every other child: its text, trimmed; "pubDate" untrimmed.
  std::map<std::string, std::string> texts;

  // The enclosure's "url" and "update:shortVersionString" ("" when missing).
  std::string url() const;
  std::string short_version() const;
};

// The items in document order; nothing when the text is not such a
// document, has no item list, or holds an item that is refused. An empty
// list is a document without items.
std::optional<std::vector<appcast_item>> parse_appcast(std::string_view xml,
                                                       std::string_view preferred_language);

}  // namespace velmora
