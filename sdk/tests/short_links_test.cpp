#include "sdk/short_links.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"

namespace sdk::short_links {
namespace {

struct Call {
  std::optional<std::string> title;
  std::string target;
  std::optional<std::string> key;
  wire::LinkKind kind;
  bool operator==(const Call&) const = default;
};

// Issues "https://s/l/<n>" links, or fails, or answers without a usable public URL.
class FakeIssuer final : public ShortNameIssuer {
 public:
  enum class Mode { Issue, Fail, NoPublicUrl, NotShort };
  explicit FakeIssuer(Mode mode = Mode::Issue) : mode_(mode) {}

  std::expected<wire::LinkRecord, ClientError> issue_short_name(
      const std::optional<std::string>& title, const std::string& target,
      const std::optional<std::string>& key, wire::LinkKind kind) const override {
    calls.push_back({title, target, key, kind});
    if (mode_ == Mode::Fail) return std::unexpected(ClientError::http(503, "busy"));
    wire::LinkRecord r;
    if (mode_ == Mode::Issue) r.public_url = "https://s/l/" + std::to_string(calls.size());
    if (mode_ == Mode::NotShort) r.public_url = "https://s/x/1";
    return r;
  }
  mutable std::vector<Call> calls;

 private:
  Mode mode_;
};

TEST(ShortLinks, Rules) {
  struct Case {
    std::string_view url;
    bool needs;
  } cases[] = {{"https://shop/x", true},   {"  https://shop/x \n", true},
               {"http://shop/x", false},   {"/relative", false},
               {"https://s/l/abc", false}, {"https://s/x?next=/l/", false},
               {"HTTPS://shop/x", false},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(needs_short_link(c.url), c.needs) << c.url;

  EXPECT_EQ(document_title_arg("  Genesis "), "Genesis");
  EXPECT_EQ(document_title_arg(" \t"), std::nullopt);
  EXPECT_EQ(catalog_key(" kjv.pdf ", "purchase"), "kjv.pdf:purchase");
  EXPECT_EQ(catalog_key("  ", "download"), std::nullopt);
}

TEST(ShortLinks, IssueOnlyUsableLinks) {
  FakeIssuer ok;
  EXPECT_EQ(issue(ok, std::nullopt, " https://t ", std::nullopt, wire::LinkKind::View),
            "https://s/l/1");
  // The target goes out untrimmed.
  EXPECT_EQ(ok.calls.at(0).target, " https://t ");
  EXPECT_EQ(issue(ok, std::nullopt, "http://t", std::nullopt, wire::LinkKind::View), std::nullopt);
  EXPECT_EQ(ok.calls.size(), 1u);

  FakeIssuer no_url(FakeIssuer::Mode::NoPublicUrl), not_short(FakeIssuer::Mode::NotShort);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(issue(no_url, std::nullopt, "https://t", std::nullopt, wire::LinkKind::View),
            std::nullopt);
  EXPECT_EQ(issue(not_short, std::nullopt, "https://t", std::nullopt, wire::LinkKind::View),
            std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

wire::Receipt receipt_with_links() {
  wire::Receipt r;
  r.id = "r";
  r.work_title = " Genesis ";
  r.pdf_label = " kjv_genesis.pdf ";
  r.links.view_url = "https://v";
  r.links.purchase_url = "https://shop/genesis";
  r.links.purchase_label = "Buy";
  r.links.stored_object_url = "https://store/genesis.pdf";
  return r;
}

enum class Way { Blocking, Awaited };

// The receipts shortened one way or the other: the blocking calls, or the awaited one on a
// runtime (the fake issuer's awaited calls run its blocking ones on the pool).
std::vector<wire::Receipt> shortened(Way way, const ShortNameIssuer& issuer,
                                     std::vector<wire::Receipt> receipts) {
  if (way == Way::Blocking) {
    if (receipts.size() == 1) {
      shorten_receipt(issuer, receipts[0]);
      return receipts;
    }
    wire::QueryResponse response;
    response.receipts = std::move(receipts);
    shorten_query_response(issuer, response);
    return std::move(response.receipts);
  }
  common::Runtime rt;
  auto shortening = async_shorten_receipts(issuer, receipts);
  rt.block_on(std::move(shortening));
  return receipts;
}

TEST(ShortLinks, ShortenReceipts) {
  for (const Way way : {Way::Blocking, Way::Awaited}) {
    SCOPED_TRACE(way == Way::Blocking ? "blocking" : "awaited");
    FakeIssuer ok;
    wire::Receipt r = shortened(way, ok, {receipt_with_links()}).at(0);
    EXPECT_EQ(r.links.purchase_url, "https://s/l/1");
    EXPECT_EQ(r.links.stored_object_url, "https://s/l/2");
    EXPECT_EQ(r.links.view_url, "https://v");
    EXPECT_EQ(ok.calls,
              (std::vector<Call>{{"Genesis", "https://shop/genesis", "kjv_genesis.pdf:purchase",
                                  wire::LinkKind::Purchase},
                                 {"Genesis", "https://store/genesis.pdf",
                                  "kjv_genesis.pdf:download", wire::LinkKind::Download}}));

    // A blank label gives no catalog key, and the links are still shortened.
    FakeIssuer blank_label;
    r = receipt_with_links();
    r.pdf_label = "  ";
    r.work_title = "";
    r.links.purchase_url = "http://plain";
    r = shortened(way, blank_label, {r}).at(0);
    EXPECT_EQ(r.links.purchase_url, "http://plain");
    EXPECT_EQ(r.links.stored_object_url, "https://s/l/1");
    EXPECT_EQ(blank_label.calls, (std::vector<Call>{{std::nullopt, "https://store/genesis.pdf",
                                                     std::nullopt, wire::LinkKind::Download}}));

    // A failing issuer leaves the long links and writes one line per failed request.
    FakeIssuer failing(FakeIssuer::Mode::Fail);
    ::testing::internal::CaptureStderr();
    r = shortened(way, failing, {receipt_with_links()}).at(0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "short name generation skipped: http 503: busy\n"
              "short name generation skipped: http 503: busy\n");
    EXPECT_EQ(r, receipt_with_links());

    // Receipts without links cost nothing; the others are asked for in order.
    FakeIssuer several;
    auto second = receipt_with_links();
    second.work_title = "Exodus";
    second.links.purchase_url = std::nullopt;
    const auto out =
        shortened(way, several, {wire::Receipt{}, receipt_with_links(), wire::Receipt{}, second});
    ASSERT_EQ(several.calls.size(), 3u);
    EXPECT_EQ(several.calls[2].title, "Exodus");
    EXPECT_EQ(out[1].links.purchase_url, "https://s/l/1");
    EXPECT_EQ(out[1].links.stored_object_url, "https://s/l/2");
    EXPECT_EQ(out[3].links.stored_object_url, "https://s/l/3");
    EXPECT_EQ(out[0], wire::Receipt{});
    EXPECT_EQ(out[2], wire::Receipt{});
  }
}

TEST(ShortLinks, LibraryLinksOnReceipt) {
  wire::LibraryBook first, second, no_purchase, unlabeled;
  first.title = "first";
  first.source_basename = " kjv_genesis.pdf";
  first.purchase_url = "https://shop/1";
  first.stored_object_url = "https://store/1";
  second = first;
  second.purchase_url = "https://shop/2";
  no_purchase.title = "np";
  no_purchase.source_basename = "kjv_ruth.pdf";
  no_purchase.stored_object_url = "https://store/ruth";
  unlabeled.title = "u";
  unlabeled.purchase_url = "https://shop/u";
  const std::vector books{unlabeled, first, second, no_purchase};

  auto r = use_library_links_on_receipt(books, receipt_with_links());
  EXPECT_EQ(r.links.purchase_url, "https://shop/1");  // the first in catalog order wins
  EXPECT_EQ(r.links.stored_object_url, "https://store/1");
  EXPECT_EQ(r.links.view_url, "https://v");
  EXPECT_EQ(r.links.purchase_label, "Buy");

  auto ruth = receipt_with_links();
  ruth.pdf_label = "kjv_ruth.pdf";
  r = use_library_links_on_receipt(books, ruth);
  EXPECT_EQ(r.links.purchase_url, std::nullopt);  // the catalog has none: cleared
  EXPECT_EQ(r.links.stored_object_url, "https://store/ruth");

  for (const char* label : {"", "  ", "unknown.pdf"}) {
    auto other = receipt_with_links();
    other.pdf_label = label;
    r = use_library_links_on_receipt(books, other);
    EXPECT_EQ(r.links.purchase_url, std::nullopt) << label;
    EXPECT_EQ(r.links.stored_object_url, std::nullopt) << label;
  }
}

}  // namespace
}  // namespace sdk::short_links
