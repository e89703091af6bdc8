// The site's pages, release badge and static files.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "host/web/assets.hpp"
#include "host/web/release.hpp"
#include "host/web/views.hpp"

namespace host {
namespace {

// Counts overlapping matches too, since each search starts one character after the last hit. The
// tests below use it to show that a piece occurs exactly as often as expected, not merely that it
// is present.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Release, VersionComesFromTheVersionFileTrimmed) {
  // The version is also written out in the expected home page and in the badge check shared by all
  // pages, so a new release number has to be changed in each of those places.
  EXPECT_EQ(release::version(), "1.0.0");
  EXPECT_EQ(release::badge_text(), "Beta 1.0.0");
  // One value for the life of the process.
  EXPECT_EQ(release::version().data(), release::version().data());
}

TEST(Views, HomePageIsTheExactDocument) {
  // Adjacent literals join with nothing between them, so the expected page has no white space
  // between tags beyond what is written here. A change of a single byte in the markup or wording
  // fails this test.
  const std::string expected =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>KESTREL™ — governed retrieval for agents</title>"
      "<meta property=\"og:title\" content=\"KESTREL™ — governed retrieval for agents\">"
      "<meta property=\"og:description\" content=\"KESTREL MCP: Mode B tenant appliance, Bearer "
      "account tokens, Cadence Lines™ search, Passage Assembly™ context.\">"
      "<meta property=\"og:image\" content=\"/static/kestrel_icon.png\">"
      "<meta name=\"description\" content=\"KESTREL MCP: Mode B tenant appliance, Bearer account "
      "tokens, Cadence Lines™ search, Passage Assembly™ context.\">"
      "<link rel=\"icon\" href=\"/static/favicon.svg\" type=\"image/svg+xml\">"
      "<link rel=\"stylesheet\" href=\"/static/app.css\"></head><body>"
      "<header class=\"site-header\"><a class=\"brand\" href=\"/\"><img class=\"brand-icon\" "
      "src=\"/static/kestrel_icon.png\" alt=\"\" width=\"40\" height=\"40\"><span "
      "class=\"brand-word\">KESTREL™</span></a><p class=\"release-badge\">Beta 1.0.0</p>"
      "<nav class=\"site-nav\"><a href=\"/\">Home</a><a href=\"/integrate\">Integrate</a>"
      "<a href=\"/how-it-works\">How it works</a></nav></header>"
      "<main>"
      "<section class=\"hero\"><h1>Mode B MCP for governed corpora</h1><p>KESTREL™ is a "
      "dedicated tenant appliance: this process signs Larch with the tenant service key. Humans "
      "mint an account token and paste it into MCP host settings — never into chat.</p>"
      "</section>"
      "<section><h2>Cadence Lines™</h2><p>Agent search (<code>search</code>) returns excerpts "
      "segmented along Cadence Lines™. Ingest and normalization are documented for operators; "
      "this site does not expose a public upload console.</p></section>"
      "<section><h2>Quote only when verified</h2><p>Treat quote text as authoritative only when "
      "<code>verification_status</code> is <code>passed</code> or <code>quotable</code> is "
      "true.</p></section>"
      "<p><a href=\"/integrate\">Set up an account token and Cursor</a> · <a "
      "href=\"/how-it-works\">How it works</a></p>"
      "</main>"
      "<footer class=\"site-footer\"><p class=\"trademark-notice\">KESTREL™, Cadence Lines™ and "
      "Passage Assembly™ are trademarks of their owner.</p></footer></body></html>";
  EXPECT_EQ(views::home_html(), expected);
  // The page can be had by its enum value or by its own function, and both must give the same
  // text.
  EXPECT_EQ(views::page(views::Page::Home), expected);
}

TEST(Views, EveryPageSharesHeadHeaderAndFooter) {
  // Each row owns its strings, so the views' results stay alive through the loop whatever the
  // functions return.
  const struct {
    std::string html;
    std::string title;
    std::string body;
  } pages[] = {
      {views::home_html(), "KESTREL™ — governed retrieval for agents", views::home_body()},
      {views::integrate_html(), "Integrate — KESTREL™ MCP", views::integrate_body()},
      {views::how_it_works_html(), "How it works — KESTREL™", views::how_it_works_body()},
  };
  const std::string nav =
      "<nav class=\"site-nav\"><a href=\"/\">Home</a><a href=\"/integrate\">Integrate</a><a "
      "href=\"/how-it-works\">How it works</a></nav>";
  for (const auto& p : pages) {
    SCOPED_TRACE(p.title);
    EXPECT_TRUE(p.html.starts_with("<!DOCTYPE html><html lang=\"en\"><head>"));
    EXPECT_TRUE(p.html.ends_with("</body></html>"));
    // Title and description contain nothing that escape_html would change, so they can be searched
    // for in their raw form.
    EXPECT_EQ(count_of(p.html, "<title>" + p.title + "</title>"), 1u);
    EXPECT_EQ(count_of(p.html, "<meta property=\"og:title\" content=\"" + p.title + "\">"), 1u);
    // The description is expected twice, once in the og:description tag and once in the plain
    // description tag.
    EXPECT_EQ(count_of(p.html, std::string("content=\"") + std::string(views::kDescription)), 2u);
    EXPECT_EQ(count_of(p.html, "<p class=\"release-badge\">Beta 1.0.0</p>"), 1u);
    EXPECT_EQ(count_of(p.html, nav), 1u);
    // The images and links name exactly the paths the host serves.
    EXPECT_EQ(count_of(p.html, "<meta property=\"og:image\" content=\"/static/kestrel_icon.png\">"),
              1u);
    EXPECT_EQ(count_of(p.html, "src=\"/static/kestrel_icon.png\""), 1u);
    EXPECT_EQ(count_of(p.html, "href=\"/static/favicon.svg\" type=\"image/svg+xml\""), 1u);
    EXPECT_EQ(count_of(p.html, "href=\"/static/app.css\""), 1u);
    // Searching for the joined string shows more than the presence of its parts: header, main and
    // footer must follow each other in this order with nothing in between, and the footer must end
    // the body.
    EXPECT_NE(p.html.find(views::header_markup() + "<main>" + p.body + "</main>" +
                          views::footer_markup() + "</body>"),
              std::string::npos);
  }
}

TEST(Views, IntegratePageShowsTheHeaderAndConfigurationAsLiteralText) {
  const std::string html = views::integrate_html();
  EXPECT_NE(html.find("<code>Authorization: Bearer &lt;token&gt;</code>"), std::string::npos);
  // An unescaped <token> would be taken by a browser as an unknown tag and would not show on the
  // page, so the raw form must not occur anywhere.
  EXPECT_EQ(html.find("<token>"), std::string::npos);
  // The sample is JSON inside a pre element, so its line breaks and indentation are shown as
  // written, while each quotation mark appears as an entity. A reader who copies it from the
  // browser gets plain JSON.
  const std::string pre =
      "<pre>{\n"
      "  &quot;mcpServers&quot;: {\n"
      "    &quot;lantern-stacks&quot;: {\n"
      "      &quot;url&quot;: &quot;http://127.0.0.1:8093/mcp&quot;,\n"
      "      &quot;headers&quot;: {\n"
      "        &quot;Authorization&quot;: &quot;Bearer PASTE_ACCOUNT_TOKEN&quot;\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}</pre>";
  EXPECT_NE(views::integrate_body().find(pre), std::string::npos);
  EXPECT_TRUE(views::integrate_body().starts_with("<h1>Integrate</h1><ol><li>Sign in to"));
  EXPECT_TRUE(views::integrate_body().ends_with(
      "<p>HTTP MCP requires a Bearer token on every request. Never put the token or signing key "
      "in tool JSON.</p>"));
  EXPECT_TRUE(views::how_it_works_body().starts_with("<h1>How it works</h1><p>Search "));
}

TEST(Views, EscapesMarkupInInsertedText) {
  // The ampersand in the input becomes &amp; once, and those in the new entities are not escaped
  // again. Replacing & after the other characters would turn &lt; into &amp;lt;.
  EXPECT_EQ(views::escape_html(R"(a<b>&"c"'d)"), "a&lt;b&gt;&amp;&quot;c&quot;&#39;d");
  // Characters of several bytes pass through unchanged, so the page text keeps its dashes and
  // trademark signs.
  EXPECT_EQ(views::escape_html("KESTREL™ — x"), "KESTREL™ — x");
}

TEST(Assets, SizesContentTypesAndContent) {
  // Sizes are exact byte counts, so editing an asset means updating its row here. The PNG
  // signature is given with its length of 8, which makes the whole signature part of the
  // comparison.
  const struct {
    const char* name;
    assets::Asset asset;
    std::string_view content_type;
    std::size_t size;
    std::string_view begins;
  } cases[] = {
      {"app.css", assets::app_css(), "text/css; charset=utf-8", 1203, "/*"},
      {"favicon.svg", assets::favicon_svg(), "image/svg+xml", 291, "<svg "},
      {"kestrel-logo.svg", assets::kestrel_logo_svg(), "image/svg+xml", 226, "<svg "},
      {"kestrel_icon.png", assets::kestrel_icon_png(), "image/png", 50182,
       std::string_view("\x89PNG\r\n\x1a\n", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.asset.content_type, c.content_type);
    EXPECT_EQ(c.asset.bytes.size(), c.size);
    EXPECT_TRUE(c.asset.bytes.starts_with(c.begins));
  }
  // The view is used after the call that produced it has ended, so the asset's bytes must outlive
  // the Asset value.
  const std::string_view css = assets::app_css().bytes;
  // The stylesheet is sampled, not compared in full: these colours, selectors and measures must
  // occur somewhere, in any order. A failure prints the rule that was not found.
  for (const char* rule :
       {"--ink: #1b1f24;", "--paper: #f6f4f1;", "--accent: #2c5f4a;", "--muted: #5c6560;",
        "box-sizing: border-box;", ".site-header {", "gap: 1rem 1.5rem;",
        "padding: 0.85rem 1.5rem;", "letter-spacing: 0.02em;", "margin-left: auto;",
        ".site-nav a {", "max-width: 44rem;", "font-weight: 650;", "overflow: auto;",
        ".trademark-notice {"}) {
    EXPECT_NE(css.find(rule), std::string_view::npos) << rule;
  }
  const std::string_view favicon = assets::favicon_svg().bytes;
  EXPECT_NE(favicon.find("viewBox=\"0 0 32 32\""), std::string_view::npos);
  EXPECT_NE(favicon.find("fill=\"#2c5f4a\""), std::string_view::npos);
  EXPECT_NE(favicon.find(">K</text>"), std::string_view::npos);
  EXPECT_NE(assets::kestrel_logo_svg().bytes.find(">KESTREL</text>"), std::string_view::npos);
}

TEST(Assets, IconIsA180By180RgbaPng) {
  const std::string_view png = assets::kestrel_icon_png().bytes;
  // The fixed offsets below need 33 bytes: 8 for the signature, 4 for the chunk length, 4 for its
  // type, 13 of header data and 4 for the checksum.
  ASSERT_GE(png.size(), 33u);
  // PNG stores numbers with the highest byte first. Each char goes through uint8_t before
  // widening, because a signed char of 180 would be negative and would fill the upper bits with
  // ones; bytes 0, 0, 0, 180 must give 180.
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 |
           std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(u32(8), 13u);  // the IHDR chunk comes first
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width comes first in the header data, at offset 16, and height follows at 20.
  EXPECT_EQ(u32(16), 180u);
  EXPECT_EQ(u32(20), 180u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // colour type RGBA
  // A PNG ends with an empty IEND chunk, whose checksum is therefore constant. Finding it as the
  // last eight bytes shows that the embedded file was not cut short and has nothing after it.
  EXPECT_TRUE(png.ends_with(std::string_view("IEND\xae\x42\x60\x82", 8)));
}

}  // namespace
}  // namespace host
