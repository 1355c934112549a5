/*
 * Checks how the platform helpers reduce raw system strings to fixed forms: a locale to a language
 * tag, a kernel release to three numbers, a dotted name to its last part. The parsers run on
 * tables of literal inputs, so a new edge case is one more row. The language lookup, which reads
 * the process environment, runs with its variables replaced for each row.
 */
#include "core/paths/platform_info.hpp"
#include "core/base/version.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/paths/scoped_env.hpp"

namespace velmora {

namespace {

TEST(language_from_locale, table) {
  struct row {
    char const* locale;
    char const* language;
  };
  // Chinese and Portuguese keep a region, other languages lose it: pt_BR gives pt-br, de_DE@euro
  // gives de. A region outranks a script, so zh-Hant-HK is zh-hk while a bare zh-Hant falls to
  // zh-tw. Input that is no language tag gives en.
  row const rows[] = {
      {"zh_CN", "zh-cn"},
      {"zh_CN.UTF-8", "zh-cn"},
      {"zh_TW.Big5", "zh-tw"},
      {"pt_BR", "pt-br"},
      {"pt_BR.utf8", "pt-br"},
      {"pt-BR", "pt-br"},
      {"en_US.UTF-8", "en"},
      {"en", "en"},
      {"fr", "fr"},
      {"de_DE@euro", "de"},
      {"DE_de", "de"},
      {"sr_RS@latin", "sr"},
      {"C", "en"},
      {"POSIX", "en"},
      {"C.UTF-8", "en"},
      {"", "en"},
      {"zh_Hans_CN", "zh-cn"},
      {"zh-Hant-TW", "zh-tw"},
      {"zh-Hant-HK", "zh-hk"},
      {"zh-Hans", "zh-cn"},
      {"zh-Hant", "zh-tw"},
      {"zh", "zh-cn"},
      {"pt", "pt-pt"},
      {"es_419", "es"},
      {"pt_419", "pt-419"},
      {"../../etc", "en"},
      {"e", "en"},
      {"1234", "en"},
      {"ast_ES", "ast"},
  };
  for (auto const& r : rows)
    EXPECT_EQ(velmora::language_from_locale(r.locale), r.language) << '"' << r.locale << '"';
}

TEST(preferred_language, first_set_variable_wins) {
  struct row {
    char const* language;
    char const* lc_all;
    char const* lc_messages;
    char const* lang;
    char const* expected;
  };
  // Each row has a value in a later variable that must lose to an earlier one, until only LANG is
  // left. An empty string counts as unset, and LANGUAGE is a colon list whose empty entries are
  // skipped.
  row const rows[] = {
      {"pt_BR:en", "de_DE.UTF-8", "fr_FR", "it_IT", "pt-br"},
      {":de:en", nullptr, nullptr, "it_IT", "de"},
      {"", "de_DE.UTF-8", "fr_FR", "it_IT", "de"},
      {nullptr, "", "fr_FR.UTF-8", "it_IT", "fr"},
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", "zh-cn"},
      {nullptr, nullptr, nullptr, "C.UTF-8", "en"},
      {nullptr, nullptr, nullptr, nullptr, "en"},
  };
  auto opt = [](char const* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  for (auto const& r : rows) {
    // Built anew for each row, so its destructor restores the variables before the next row
    // starts.
    velmora::test::scoped_env env;
    env.set("LANGUAGE", opt(r.language));
    env.set("LC_ALL", opt(r.lc_all));
    env.set("LC_MESSAGES", opt(r.lc_messages));
    env.set("LANG", opt(r.lang));
    EXPECT_EQ(preferred_language(), r.expected)
        << (r.language ? r.language : "-") << " / " << (r.lc_all ? r.lc_all : "-") << " / "
        << (r.lc_messages ? r.lc_messages : "-") << " / " << (r.lang ? r.lang : "-");
  }
}

TEST(os_version, release_table) {
  struct row {
    char const* release;
    char const* version;
  };
  // Missing or unreadable parts become 0, and parsing stops at the first bad one: 6.x.3 gives
  // 6.0.0, not 6.0.3. A first number too large for an int gives 0.0.0.
  row const rows[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
      {"4.19.0+", "4.19.0"},
      {"6.8", "6.8.0"},
      {"6", "6.0.0"},
      {"6.", "6.0.0"},
      {"", "0.0.0"},
      {"abc", "0.0.0"},
      {"6.x.3", "6.0.0"},
      {"99999999999.1.2", "0.0.0"},
      {"-1.2.3", "0.0.0"},
      {"10.20.30.40", "10.20.30"},
  };
  for (auto const& r : rows)
    EXPECT_EQ(velmora::os_version_from_release(r.release), r.version) << r.release;

  // The running kernel gives three numbers.
  std::string const running = os_version_string();
  // A string already in three-number form must pass through the parser unchanged, which tests the
  // form without knowing the machine's version.
  EXPECT_EQ(velmora::os_version_from_release(running), running);
}

TEST(identity, bundle_and_version) {
  EXPECT_EQ(velmora::last_dot_component("com.velmora.velmora"), "velmora");
  EXPECT_EQ(velmora::last_dot_component("a.b.c"), "c");
  // Without a dot the result is empty, not the whole name.
  EXPECT_EQ(velmora::last_dot_component("nodots"), "");
  EXPECT_EQ(velmora::last_dot_component("trailing."), "");
  EXPECT_EQ(bundle_identifier(), "vlweb");
  EXPECT_EQ(app_version_string(), version::full);
}

}  // namespace

}  // namespace velmora
