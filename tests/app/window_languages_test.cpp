// The desktop's locale names as the language tags the page is offered.
#include "app/window/languages.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(LanguageTags, LocaleNamesBecomeTagsInTheirOrder) {
  struct Row {
    std::vector<std::string_view> names;
    std::vector<std::string> tags;
  };
  const Row rows[] = {
      // What the toolkit lists for LANG=zh_CN.UTF-8: the name, its shorter forms, then "C".
      {{"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}, {"zh-CN", "zh", "en-US"}},
      {{"zh_TW.UTF-8@euro", "zh_TW@euro", "zh_TW", "zh", "C"}, {"zh-TW", "zh", "en-US"}},
      // LANGUAGE lists several: their order is the user's.
      {{"fr_FR", "fr", "zh_HK", "zh", "C"}, {"fr-FR", "fr", "zh-HK", "zh", "en-US"}},
      {{"zh_TW", "zh", "zh_CN", "zh", "C"}, {"zh-TW", "zh", "zh-CN", "en-US"}},
      {{"zh_Hant_TW", "zh_Hant", "zh", "C"}, {"zh-Hant-TW", "zh-Hant", "zh", "en-US"}},
      {{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}, {"sr-RS", "sr"}},
      // The untranslated texts are English.
      {{"C"}, {"en-US"}},
      {{"POSIX"}, {"en-US"}},
      {{"C.UTF-8", "C"}, {"en-US"}},
      // Nothing usable: nothing offered.
      {{}, {}},
      {{"", ".UTF-8", "@euro"}, {}},
      // A name that is no locale name gives no tag: the tags end up in the page's markup.
      {{"fr\"><b>", "de DE", "zh_TW", "é"}, {"zh-TW"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.names));
    EXPECT_EQ(language_tags(row.names), row.tags);
  }
}

// The page carries the whole list on its root element, in order; nothing else of the page changes.
TEST(LanguageTags, ThePageCarriesTheWholeList) {
  const std::string page = "<!doctype html>\n<html lang=\"en\" dir=\"ltr\">\n<head></head><body>html</body></html>";
  struct Row {
    std::vector<std::string> tags;
    std::string root;
  };
  const Row rows[] = {
      {{"fr", "zh-TW", "en-US"}, R"(<html data-languages="fr zh-TW en-US" lang="en" dir="ltr">)"},
      {{"zh-Hant-TW"}, R"(<html data-languages="zh-Hant-TW" lang="en" dir="ltr">)"},
      {{}, R"(<html data-languages="" lang="en" dir="ltr">)"},
      // Whatever the caller passes, only tags stand inside the quotes.
      {{"de", "\" onload=\"x", "a b", "zh-CN"}, R"(<html data-languages="de zh-CN" lang="en" dir="ltr">)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.tags));
    const std::string out = page_with_languages(page, row.tags);
    EXPECT_EQ(out, "<!doctype html>\n" + row.root + "\n<head></head><body>html</body></html>");
  }
  // Without a root element start tag there is nowhere to put the list.
  EXPECT_EQ(page_with_languages("<p>no root</p>", std::vector<std::string>{"fr"}), "<p>no root</p>");
}

}  // namespace
}  // namespace app
