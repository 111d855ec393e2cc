/*
 * Pins the escaping of text for HTML and, for script strings inside an attribute, the JSON escape
 * followed by the HTML one.
 */
#include "html_escape.h"

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

TEST(HtmlEscape, FiveCharactersBecomeEntities) {
  // Escaping is not idempotent: "&amp;" turns into "&amp;amp;", so text must pass through it
  // exactly once. The explicit length 3 keeps the NUL in the last case.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text, 100% ok: #78ff78 / ✓ é", "plain text, 100% ok: #78ff78 / ✓ é"},
      {"&", "&amp;"},
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"a\"b'c", "a&quot;b&#39;c"},
      {"&amp;", "&amp;amp;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape::escaped(c.in), c.out) << c.in;
}

TEST(HtmlEscape, ScriptStringInAttribute) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"http://a.com/x", "http://a.com/x"},
      // The JSON escape keeps the text inside the literal, the entities keep the
      // backslash-escaped quote inside the attribute.
      {"a\"b", "a\\&quot;b"},
      {"a'b", "a&#39;b"},
      {"a\\b", "a\\\\b"},
      {"x?a=1&b=2", "x?a=1&amp;b=2"},
      {"\n</script>", "\\n&lt;/script&gt;"},
  };
  for (const auto& c : cases) {
    // The function appends, so each case needs a fresh string; a shared one would still hold the
    // earlier results.
    std::string out;
    html_escape::append_script_string_in_attribute(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace

}  // namespace brindlewick
