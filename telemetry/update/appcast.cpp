/*
 * Parses the feed text with libxml2 into a tree, then copies the wanted parts into plain strings,
 * so no pointer into the tree outlives the call. parse_appcast checks the size, the DTD and the
 * root, walks the channels and hands each item element to read_item. That function groups the
 * item's children by key_of, lets best_node pick one per group and stores the pick under its key.
 * The first item that read_item turns down ends the parse without a list.
 */
#include "telemetry/update/appcast.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

namespace velmora {
namespace {

// Frees the whole tree on every return path; the nodes and names that the helpers look at belong
// to it and die with it.
struct doc_free {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
// Strings that libxml2 allocates for its caller go back through xmlFree, because the library's
// allocator can be replaced.
struct xml_string_free {
  void operator()(xmlChar* s) const { xmlFree(s); }
};

char const* chars(xmlChar const* s) { return reinterpret_cast<char const*>(s); }

// Matches only elements outside any namespace, so an "item" under a default xmlns declaration is
// skipped, not read.
bool named(xmlNode const* n, char const* name) {
  return n->type == XML_ELEMENT_NODE && n->ns == nullptr && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// "update:<local>" in the update namespace, "{namespace}local" in another,
// else the local name.
std::string key_of(xmlNs const* ns, xmlChar const* local) {
  // A local name "a" stays "a" without a namespace and becomes "{urn:x}a" in the namespace urn:x,
  // so equal names from different namespaces get separate map keys.
  std::string name = chars(local);
  if (ns == nullptr || ns->href == nullptr) return name;
  if (std::string_view(chars(ns->href)) == appcast_namespace) return "update:" + name;
  if (xmlStrcmp(ns->href, XML_XML_NAMESPACE) == 0) return "xml:" + name;
  return "{" + std::string(chars(ns->href)) + "}" + name;
}

// Joins the text of all descendants, not just direct text children; a null result becomes an empty
// string.
std::string text_of(xmlNode const* n) {
  std::unique_ptr<xmlChar, xml_string_free> s(xmlNodeGetContent(n));
  return s ? std::string(chars(s.get())) : std::string();
}

std::string trimmed(std::string_view s) {
  auto const blank = " \t\r\n\v\f";
  auto const first = s.find_first_not_of(blank);
  // A text of blanks only must leave here, since npos would spoil the length below. For " ab "
  // first is 1 and the last non-blank is 2, so the length is 2 - 1 + 1 = 2.
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(blank) - first + 1));
}

appcast_attributes attributes_of(xmlNode const* n) {
  appcast_attributes out;
  for (xmlAttr const* a = n->properties; a != nullptr; a = a->next) {
    // The value is a list of child nodes; the final 1 has entity references in it replaced by
    // their text. A null result is stored as "", so the key still shows that the attribute was
    // there.
    std::unique_ptr<xmlChar, xml_string_free> v(xmlNodeListGetString(n->doc, a->children, 1));
    out[key_of(a->ns, a->name)] = v ? chars(v.get()) : "";
  }
  return out;
}

std::string lang_of(xmlNode const* n) {
  // Only the node's own attribute counts, not an inherited one.
  for (xmlAttr const* a = n->properties; a != nullptr; a = a->next) {
    if (a->ns != nullptr && a->ns->href != nullptr &&
        xmlStrcmp(a->ns->href, XML_XML_NAMESPACE) == 0 &&
        xmlStrcmp(a->name, BAD_CAST "lang") == 0) {
      std::unique_ptr<xmlChar, xml_string_free> s(xmlNodeListGetString(n->doc, a->children, 1));
      return s ? chars(s.get()) : "";
    }
  }
  return {};
}

// nodes must not be empty; read_item creates each group with its first node. A sole candidate wins
// whatever its language. Languages are compared exactly, including case.
xmlNode const* best_node(std::vector<xmlNode const*> const& nodes, std::string_view preferred) {
  if (nodes.size() == 1) return nodes.front();
  auto with_lang = [&](std::string_view lang) -> xmlNode const* {
    for (auto const* n : nodes)
      if (lang_of(n) == lang) return n;
    return nullptr;
  };
  if (!preferred.empty()) {
    if (auto const* n = with_lang(preferred)) return n;
    // "pt-br" is cut at 2, giving "pt". A separator at 0 is ignored, because the empty language it
    // leaves would match an untagged child.
    auto const cut = preferred.find_first_of("-_");
    if (cut != std::string_view::npos && cut > 0)
      if (auto const* n = with_lang(preferred.substr(0, cut))) return n;
  }
  if (auto const* n = with_lang("")) return n;
  return nodes.front();
}

bool http_url(std::string_view u) {
  auto starts = [&](std::string_view p) {
    if (u.size() <= p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(u[i])) != p[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

std::optional<appcast_item> read_item(xmlNode const* item, std::string_view preferred) {
  // A vector keeps the groups in order of first appearance, and the nodes within a group in
  // document order, which best_node's "first" relies on.
  std::vector<std::pair<std::string, std::vector<xmlNode const*>>> groups;
  for (xmlNode const* c = item->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    std::string key = key_of(c->ns, c->name);
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](auto const& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(key), std::vector<xmlNode const*>{c});
    } else {
      it->second.push_back(c);
    }
  }
  appcast_item out;
  for (auto const& [key, nodes] : groups) {
    xmlNode const* n = best_node(nodes, preferred);
    if (key == "enclosure") {
      out.enclosure = attributes_of(n);
    } else if (key == "pubDate") {
      out.texts[key] = text_of(n);
    } else if (key == "update:deltas") {
      for (xmlNode const* c = n->children; c != nullptr; c = c->next)
        if (named(c, "enclosure")) out.deltas.push_back(attributes_of(c));
    } else if (key == "update:tags") {
      for (xmlNode const* c = n->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.tags.push_back(key_of(c->ns, c->name));
    } else {
      out.texts[key] = trimmed(text_of(n));
    }
  }
  // An item without an enclosure passes. One whose chosen enclosure lacks "url" fails, as url()
  // then returns "".
  if (out.enclosure && !http_url(out.url())) return std::nullopt;
  return out;
}

}  // namespace

std::string appcast_item::url() const {
  if (!enclosure) return {};
  auto const it = enclosure->find("url");
  return it == enclosure->end() ? std::string() : it->second;
}

std::string appcast_item::short_version() const {
  if (!enclosure) return {};
  auto const it = enclosure->find("update:shortVersionString");
  return it == enclosure->end() ? std::string() : it->second;
}

std::optional<std::vector<appcast_item>> parse_appcast(std::string_view xml,
                                                       std::string_view preferred_language) {
  // xmlReadMemory takes the length as an int, so a larger size would not survive the cast.
  if (xml.empty() || xml.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // No network, no entity substitution, no DTD loading, no messages on
  // stderr; the default limits on depth and text sizes stay on.
  int const options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, doc_free> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "appcast.xml", nullptr, options));
  // An internal or external subset exists once the document has a DOCTYPE, so testing both refuses
  // it before any item is read.
  if (!doc || doc->intSubset != nullptr || doc->extSubset != nullptr) return std::nullopt;
  xmlNode const* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !named(root, "rss")) return std::nullopt;

  std::vector<appcast_item> items;
  for (xmlNode const* ch = root->children; ch != nullptr; ch = ch->next) {
    if (!named(ch, "channel")) continue;
    for (xmlNode const* it = ch->children; it != nullptr; it = it->next) {
      if (!named(it, "item")) continue;
      auto item = read_item(it, preferred_language);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
  }
  return items;
}

}  // namespace velmora
