/*
 * Builds complete HTML documents by string concatenation, with no template engine and no state
 * kept between calls. The three named entry points go through page, which picks a title and a body
 * by enumerator and sets them between a shared head, header and footer. Plain text goes through
 * escape_html on its way in, while the body, header and footer functions return finished markup
 * that is inserted as it stands. The one part that is not fixed here is the release badge in the
 * header.
 */
#include "host/web/views.hpp"

#include "host/web/release.hpp"

namespace host::views {

namespace {

// Titles are plain text, not markup: page escapes them before use. A value outside the three
// enumerators leaves the switch and gets an empty title.
std::string_view title_of(Page which) {
  switch (which) {
    case Page::Home:
      return "KESTREL™ — governed retrieval for agents";
    case Page::Integrate:
      return "Integrate — KESTREL™ MCP";
    case Page::HowItWorks:
      return "How it works — KESTREL™";
  }
  return "";
}

// The result goes into the document unescaped, so each body must already be valid HTML. A value
// outside the enumerators gives an empty main element.
std::string body_of(Page which) {
  switch (which) {
    case Page::Home:
      return home_body();
    case Page::Integrate:
      return integrate_body();
    case Page::HowItWorks:
      return how_it_works_body();
  }
  return "";
}

}  // namespace

// A single pass over the input, so the ampersands of the entities it writes are not escaped again:
// a<b&c becomes a&lt;b&amp;c. Calling it on text that is already escaped does double it, turning
// &lt; into &amp;lt;.
std::string escape_html(std::string_view text) {
  std::string out;
  // A lower bound only, since each replaced character grows to four to six bytes and the string
  // may still reallocate.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Bytes of multi-byte UTF-8 characters, such as those of ™, are all above the ASCII range,
      // so they match no case and pass through whole.
      default:
        out += c;
    }
  }
  return out;
}

std::string page(Page which) {
  // Escaped once for two places: the title element's text and the quoted og:title attribute.
  const std::string title = escape_html(title_of(which));
  const std::string description = escape_html(kDescription);
  std::string html;
  // The charset is declared ahead of the title, which holds non-ASCII characters.
  html += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<title>" + title + "</title>";
  html += "<meta property=\"og:title\" content=\"" + title + "\">";
  html += "<meta property=\"og:description\" content=\"" + description + "\">";
  html += "<meta property=\"og:image\" content=\"/static/kestrel_icon.png\">";
  html += "<meta name=\"description\" content=\"" + description + "\">";
  html += "<link rel=\"icon\" href=\"/static/favicon.svg\" type=\"image/svg+xml\">";
  html += "<link rel=\"stylesheet\" href=\"/static/app.css\">";
  html += "</head><body>";
  html += header_markup();
  html += "<main>" + body_of(which) + "</main>";
  html += footer_markup();
  html += "</body></html>";
  return html;
}

std::string home_html() { return page(Page::Home); }
std::string integrate_html() { return page(Page::Integrate); }
std::string how_it_works_html() { return page(Page::HowItWorks); }

// The badge text is escaped because the version comes from outside this code. The image's alt is
// empty as the brand word beside it already names the link.
std::string header_markup() {
  return "<header class=\"site-header\"><a class=\"brand\" href=\"/\">"
         "<img class=\"brand-icon\" src=\"/static/kestrel_icon.png\" alt=\"\" width=\"40\" "
         "height=\"40\"><span class=\"brand-word\">KESTREL™</span></a>"
         "<p class=\"release-badge\">" +
         escape_html(release::badge_text()) +
         "</p><nav class=\"site-nav\"><a href=\"/\">Home</a><a href=\"/integrate\">Integrate</a>"
         "<a href=\"/how-it-works\">How it works</a></nav></header>";
}

std::string footer_markup() {
  return "<footer class=\"site-footer\"><p class=\"trademark-notice\">KESTREL™, Cadence Lines™ "
         "and Passage Assembly™ are trademarks of their owner.</p></footer>";
}

std::string home_body() {
  return R"(<section class="hero"><h1>Mode B MCP for governed corpora</h1><p>KESTREL™ is a dedicated tenant appliance: this process signs Larch with the tenant service key. Humans mint an account token and paste it into MCP host settings — never into chat.</p></section>)"
         R"(<section><h2>Cadence Lines™</h2><p>Agent search (<code>search</code>) returns excerpts segmented along Cadence Lines™. Ingest and normalization are documented for operators; this site does not expose a public upload console.</p></section>)"
         R"(<section><h2>Quote only when verified</h2><p>Treat quote text as authoritative only when <code>verification_status</code> is <code>passed</code> or <code>quotable</code> is true.</p></section>)"
         R"(<p><a href="/integrate">Set up an account token and Cursor</a> · <a href="/how-it-works">How it works</a></p>)";
}

// Angle brackets and quotes meant to be seen are written as entities by hand, because nothing
// escapes a body later. The JSON sample uses ordinary literals so that \n becomes a real line
// break inside pre; a raw literal would show the backslash. Its URL repeats the listener's
// documented default address and the /mcp path, so a change to either belongs here too.
std::string integrate_body() {
  return R"(<h1>Integrate</h1><ol>)"
         R"(<li>Sign in to Lantern Stacks and open <strong>Account</strong>.</li>)"
         R"(<li>Create an MCP token and copy it <strong>once</strong>. Do not paste it into chat or give it to the model.</li>)"
         R"(<li>Paste <code>Authorization: Bearer &lt;token&gt;</code> into MCP <strong>host settings</strong> (Cursor, VS Code, or Claude) — headers or env, not tool arguments.</li>)"
         R"(<li>The host process requires <code>TENANT_ID</code> and <code>LARCH_TENANT_SERVICE_SIGNING_KEY</code> in process env. Serve and stdio fail closed without that tenant key.</li>)"
         "</ol><pre>{\n"
         "  &quot;mcpServers&quot;: {\n"
         "    &quot;lantern-stacks&quot;: {\n"
         "      &quot;url&quot;: &quot;http://127.0.0.1:8093/mcp&quot;,\n"
         "      &quot;headers&quot;: {\n"
         "        &quot;Authorization&quot;: &quot;Bearer PASTE_ACCOUNT_TOKEN&quot;\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}</pre>"
         R"(<p>HTTP MCP requires a Bearer token on every request. Never put the token or signing key in tool JSON.</p>)";
}

// The rule on when quote text is authoritative also stands in home_body, in separate wording, so
// both need the same edit.
std::string how_it_works_body() {
  return R"(<h1>How it works</h1>)"
         R"(<p>Search (<code>search</code>) walks Cadence Lines™ — governed excerpt segments, not a raw full-text dump.</p>)"
         R"(<p>Passage Assembly™ is <code>fetch</code> of the prev/next ISA on a BlockPacket — not a dir walk.</p>)"
         R"(<p>Agents and humans must treat quote text as authoritative only when <code>verification_status</code> is <code>passed</code> or <code>quotable</code> is true.</p>)"
         R"(<p>This process signs <code>Proof::TenantService</code> for Larch using the tenant service key. HTTP callers prove themselves with an account Bearer token, not a Larch envelope.</p>)";
}

}  // namespace host::views
