/*
 * Finds AWS credentials by trying a chain of sources in fixed order and caches the result until it
 * nears expiry. Each provider has three outcomes: nothing, meaning it is not configured and the
 * next one is tried; credentials; or an error, which ends the chain. Remote providers send their
 * requests through the HTTP function in the options and turn JSON or XML replies into the same
 * credentials structure. The cache runs its loader under a mutex, so threads that need keys at the
 * same time share one load.
 */
#include "aws/credentials.hpp"

#include "aws/sigv4.hpp"
#include "common/file.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace aws {
namespace {

using common::nonblank;
using common::read_file;

constexpr std::string_view kEcsHost = "http://169.254.170.2";

std::int64_t now_of(const ChainOptions& options) {
  return options.now ? options.now() : common::unix_now();
}

bool has_line_break(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// The JSON document that container and instance metadata endpoints answer with.
CredentialsResult credentials_from_json(std::string_view body, std::string source) {
  const auto root = common::json::parse_transient(body);
  common::json::Object obj;
  // The source name starts each error text, which tells a container failure from an instance
  // metadata one.
  if (!root || root->get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(source + " credentials: response is not a JSON object");
  const auto text = [&](const char* key) -> std::optional<std::string> {
    std::string_view v;
    // A missing member and one that is not a string look the same to the callers of this lambda.
    // The text is copied out because the view belongs to the parsed document.
    if (obj[key].get_string().get(v) != simdjson::SUCCESS) return std::nullopt;
    return std::string(v);
  };
  // The status member is optional: a reply without it is accepted, but one that is present must
  // say "Success".
  if (const auto code = text("Code"); code && *code != "Success")
    return std::unexpected(source + " credentials: endpoint answered code " + *code);
  Credentials c;
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!id || !secret || id->empty() || secret->empty())
    return std::unexpected(source + " credentials: response lacks AccessKeyId or SecretAccessKey");
  c.access_key_id = std::move(*id);
  c.secret_access_key = std::move(*secret);
  // Token may be absent and then becomes an empty string, unlike the id and the secret, which are
  // required.
  c.session_token = text("Token").value_or("");
  if (const auto exp = text("Expiration")) {
    c.expires_at = parse_iso8601(*exp);
    // An unreadable time is an error because an empty expires_at means keys that do not expire,
    // and the cache would then keep them for good.
    if (!c.expires_at) return std::unexpected(source + " credentials: unreadable Expiration");
  }
  c.source = std::move(source);
  return c;
}

// Text of the first <tag>...</tag> in an XML document, with the five predefined entities and
// numeric character references of ASCII decoded.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
  // Matches the tag exactly as written, so an element with attributes is not found. Nesting is
  // ignored: the first match at any depth is used.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  // The search for the closing tag starts after the opening one, so an earlier stray closing tag
  // cannot match.
  const auto end = xml.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view raw = xml.substr(from, end - from);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    const auto semi = raw.find(';', i);
    // An '&' with no ';' after it makes the whole text unreadable, rather than passing on a
    // damaged key or token.
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view ent = raw.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out.push_back('&');
    else if (ent == "lt")
      out.push_back('<');
    else if (ent == "gt")
      out.push_back('>');
    else if (ent == "quot")
      out.push_back('"');
    else if (ent == "apos")
      out.push_back('\'');
    else if (ent.starts_with('#')) {
      const auto n = common::parse_u32(ent.substr(1));
      // Limits the result to one non-zero ASCII byte: "&#43;" gives '+', while "&#233;" is refused
      // because it would need a multi-byte encoding.
      if (!n || *n == 0 || *n > 127) return std::nullopt;
      out.push_back(static_cast<char>(*n));
    } else {
      return std::nullopt;
    }
    // Jumps past the entity, so decoded text is not decoded again: "&amp;lt;" yields "&lt;" and
    // not "<".
    i = semi;
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    // Names and values are both encoded, so an '&' or '=' inside a token cannot be taken for a
    // field separator.
    out += sigv4::uri_encode(k) + "=" + sigv4::uri_encode(v);
  }
  return out;
}

CredentialsResult assume_role_with_web_identity(const Config& config, const ChainOptions& options,
                                                const std::string& role_arn,
                                                const std::string& token_file,
                                                std::optional<std::string> session_name) {
  // The file is read on each exchange, so a token replaced on disk is picked up at the next
  // refresh.
  const auto token = read_file(token_file);
  if (!token) return std::unexpected("web identity: cannot read the token file");
  std::string endpoint;
  if (auto e = config.endpoint_override("STS", "sts")) {
    endpoint = *e;
  } else if (config.region()) {
    endpoint = "https://sts." + *config.region() + ".amazonaws.com";
  } else {
    return std::unexpected("web identity: no region configured for STS");
  }
  const auto url = parse_url(endpoint);
  if (!url) return std::unexpected("web identity: invalid STS endpoint URL");
  // When no name is configured, the current time in seconds is appended to a fixed prefix, so
  // sessions started at different seconds get different names.
  if (!session_name) session_name = "larch-mcp-" + std::to_string(now_of(options));

  http::ClientRequest req;
  req.method = "POST";
  req.url = url->to_string();
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"Accept", "application/xml"}};
  // The request is not signed, since no keys exist yet; the identity token in the form
  // authenticates it. Trimming drops the newline a token file often ends with.
  req.body = form_encode({{"Action", "AssumeRoleWithWebIdentity"},
                          {"Version", "2011-06-15"},
                          {"RoleArn", role_arn},
                          {"RoleSessionName", *session_name},
                          {"WebIdentityToken", std::string(common::trim(*token))}});
  req.timeout = options.sts_timeout;
  req.reuse_connection = true;
  const auto resp = options.http(req);
  if (!resp)
    return std::unexpected("web identity: STS request failed: " + resp.error().description);
  if (resp->status != 200) {
    // The error reply is XML too. If it holds no readable Code, the status takes its place, as in
    // "STS refused: HTTP 500".
    const auto code = xml_text(resp->body, "Code").value_or("HTTP " + std::to_string(resp->status));
    const auto message = xml_text(resp->body, "Message").value_or("");
    return std::unexpected("web identity: STS refused: " + code +
                           (message.empty() ? "" : ": " + message));
  }
  Credentials c;
  auto id = xml_text(resp->body, "AccessKeyId");
  auto secret = xml_text(resp->body, "SecretAccessKey");
  auto session = xml_text(resp->body, "SessionToken");
  auto expiration = xml_text(resp->body, "Expiration");
  // All four fields are required here, because keys from this exchange are temporary and need both
  // a session token and an end time.
  if (!id || !secret || !session || !expiration)
    return std::unexpected("web identity: STS response lacks credentials");
  c.expires_at = parse_iso8601(*expiration);
  if (!c.expires_at) return std::unexpected("web identity: unreadable Expiration");
  c.access_key_id = std::move(*id);
  c.secret_access_key = std::move(*secret);
  c.session_token = std::move(*session);
  c.source = "web identity";
  return c;
}

bool is_loopback_or_container_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      common::ascii_lower(host) == "fd00:ec2::23")
    return true;
  // Any 127.0.0.0/8 address written in dotted decimal.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    const auto dot = rest.find('.');
    const auto n = common::parse_u32(rest.substr(0, dot));
    // On the last part dot is npos and substr takes the rest. The explicit '+' test keeps a signed
    // number from passing as a part.
    if (!n || *n > 255 || rest.substr(0, dot).starts_with('+')) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

std::optional<std::int64_t> parse_iso8601(std::string_view text) {
  text = common::trim(text);
  // 19 is the length of "2024-05-01T12:30:45", the shortest form accepted. Checking it first makes
  // the fixed positions below valid to read.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto field = [&](std::size_t at, std::size_t len) -> std::optional<std::int64_t> {
    const std::string_view f = text.substr(at, len);
    for (char c : f)
      if (c < '0' || c > '9') return std::nullopt;
    // The loop has admitted digits only and the longest field has four, so the parse has a value
    // to dereference.
    return static_cast<std::int64_t>(*common::parse_u64(f));
  };
  const auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2),
             mi = field(14, 2), s = field(17, 2);
  // A second of 60 is allowed for leap seconds.
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
      *mi > 59 || *s > 60)
    return std::nullopt;
  std::string_view rest = text.substr(19);
  // Fractions are dropped, so "12:30:45.999Z" counts as 12:30:45.
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  std::int64_t offset = 0;
  // A time with no zone is read as UTC.
  if (rest == "Z" || rest == "z" || rest.empty()) {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto oh = common::parse_u32(rest.substr(1, 2));
    const auto om = common::parse_u32(rest.substr(4, 2));
    if (!oh || !om) return std::nullopt;
    // The cast comes before the sign is applied because the parsed numbers are unsigned. "-05:30"
    // gives -(18000 + 1800) = -19800.
    offset = (rest[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  const common::CivilTime t{{*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)},
                            static_cast<unsigned>(*h),
                            static_cast<unsigned>(*mi),
                            static_cast<unsigned>(*s)};
  // The offset is subtracted to reach UTC: 12:00 at "+02:00" is 12:00 less 7200 seconds, or 10:00
  // UTC.
  return common::unix_from_civil(t) - offset;
}

// Long-lived keys given as settings; both the key id and the secret must be there.
std::optional<Credentials> static_credentials(const std::optional<std::string>& id,
                                              const std::optional<std::string>& secret,
                                              const std::optional<std::string>& token,
                                              const char* source) {
  const auto key_id = nonblank(id);
  const auto key = nonblank(secret);
  // Half a pair counts as not configured, so the chain moves on instead of failing.
  if (!key_id || !key) return std::nullopt;
  Credentials c;
  c.access_key_id = *key_id;
  c.secret_access_key = *key;
  c.session_token = nonblank(token).value_or("");
  c.source = source;
  return c;
}

ProviderOutcome env_credentials(const Config& config) {
  auto c = static_credentials(config.env("AWS_ACCESS_KEY_ID"), config.env("AWS_SECRET_ACCESS_KEY"),
                              config.env("AWS_SESSION_TOKEN"), "environment");
  if (!c) return std::nullopt;
  return *std::move(c);
}

ProviderOutcome profile_credentials(const Config& config, const ChainOptions& options) {
  // Keys written in the profile win over a role named in the same profile.
  if (auto c = static_credentials(config.profile_value("aws_access_key_id"),
                                  config.profile_value("aws_secret_access_key"),
                                  config.profile_value("aws_session_token"), "profile"))
    return *std::move(c);
  const auto role = nonblank(config.profile_value("role_arn"));
  const auto token_file = nonblank(config.profile_value("web_identity_token_file"));
  if (role && token_file) {
    return assume_role_with_web_identity(config, options, *role, *token_file,
                                         nonblank(config.profile_value("role_session_name")));
  }
  // Reached when the role has no token file or another kind of source is named. It answers an
  // error, not nothing, so the chain stops instead of silently using the keys of a different
  // identity.
  if (role || nonblank(config.profile_value("credential_process")) ||
      nonblank(config.profile_value("sso_session")) ||
      nonblank(config.profile_value("sso_start_url")))
    return CredentialsResult(
        std::unexpected("profile " + config.profile_name() +
                        " uses a credential source this client does not support"));
  return std::nullopt;
}

ProviderOutcome web_identity_credentials(const Config& config, const ChainOptions& options) {
  const auto token_file = nonblank(config.env("AWS_WEB_IDENTITY_TOKEN_FILE"));
  const auto role = nonblank(config.env("AWS_ROLE_ARN"));
  // Both variables are needed; one alone leaves this source unconfigured.
  if (!token_file || !role) return std::nullopt;
  return assume_role_with_web_identity(config, options, *role, *token_file,
                                       nonblank(config.env("AWS_ROLE_SESSION_NAME")));
}

// Nothing means no container variable is set, an error means the full URI is unusable, and a
// string is the address to query.
std::optional<std::expected<std::string, std::string>> container_credentials_url(
    const Config& config) {
  if (const auto rel = nonblank(config.env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"))) {
    // Adds the slash when it is missing, so "v2/x" and "/v2/x" lead to the same address. A
    // relative URI also takes precedence over a full one.
    const std::string path = rel->starts_with('/') ? *rel : "/" + *rel;
    return std::string(kEcsHost) + path;
  }
  const auto full = nonblank(config.env("AWS_CONTAINER_CREDENTIALS_FULL_URI"));
  if (!full) return std::nullopt;
  const auto url = parse_url(*full);
  if (!url) return std::unexpected("container credentials: invalid full URI");
  // The request may carry an authorization token, which plain http would send unencrypted; an
  // https URI may name another host.
  if (url->scheme == "http" && !is_loopback_or_container_host(url->host))
    return std::unexpected(
        "container credentials: a plain http full URI must name a loopback or container host");
  return *full;
}

ProviderOutcome container_credentials(const Config& config, const ChainOptions& options) {
  const auto url = container_credentials_url(config);
  if (!url) return std::nullopt;
  // The outer optional is set at this point, so this tests the inner result and passes its error
  // on, which ends the chain.
  if (!*url) return CredentialsResult(std::unexpected(url->error()));
  http::ClientRequest req;
  req.method = "GET";
  req.url = **url;
  req.timeout = options.metadata_timeout;
  std::optional<std::string> auth;
  // The token file takes precedence over the token variable. A configured file that cannot be read
  // is an error and does not fall back to the variable.
  if (const auto file = nonblank(config.env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"))) {
    const auto text = read_file(*file);
    if (!text)
      return CredentialsResult(
          std::unexpected("container credentials: cannot read the authorization token file"));
    auth = std::string(common::trim(*text));
  } else if (const auto token = nonblank(config.env("AWS_CONTAINER_AUTHORIZATION_TOKEN"))) {
    auth = *token;
  }
  if (auth) {
    // Trimming has removed a final newline from the file's text, so a break found here lies inside
    // the token and would split the header.
    if (has_line_break(*auth))
      return CredentialsResult(
          std::unexpected("container credentials: authorization token holds a line break"));
    req.headers.emplace_back("Authorization", *auth);
  }
  const auto resp = options.http(req);
  if (!resp)
    return CredentialsResult(
        std::unexpected("container credentials: request failed: " + resp.error().description));
  if (resp->status != 200)
    return CredentialsResult(std::unexpected("container credentials: endpoint answered HTTP " +
                                             std::to_string(resp->status)));
  return credentials_from_json(resp->body, "container");
}

ProviderOutcome imds_credentials(const Config& config, const ChainOptions& options) {
  // Among the outcomes of this provider, only this switch answers nothing; failures further down
  // are errors. The chain's closing message therefore appears only when instance metadata is
  // disabled.
  if (const auto off = config.env("AWS_EC2_METADATA_DISABLED");
      off && common::ascii_lower(common::trim(*off)) == "true")
    return std::nullopt;
  // An explicit endpoint wins over the address mode, and for both the environment wins over the
  // profile. Trailing slashes are removed below because the paths appended to base start with one.
  std::string base;
  if (auto e = nonblank(config.env("AWS_EC2_METADATA_SERVICE_ENDPOINT"))) {
    base = *e;
  } else if (auto p = nonblank(config.profile_value("ec2_metadata_service_endpoint"))) {
    base = *p;
  } else {
    auto mode = nonblank(config.env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"));
    if (!mode) mode = nonblank(config.profile_value("ec2_metadata_service_endpoint_mode"));
    base = mode && common::ascii_lower(*mode) == "ipv6" ? "http://[fd00:ec2::254]"
                                                        : "http://169.254.169.254";
  }
  while (base.ends_with('/')) base.pop_back();

  // The exchange takes three steps: a PUT for a session token, a GET for the role name and a GET
  // for that role's keys. There is no fallback to requests without a token.
  http::ClientRequest token_req;
  token_req.method = "PUT";
  token_req.url = base + "/latest/api/token";
  // Asks for a token lifetime of 21600 seconds, which is six hours. The token serves this one
  // resolution and is not kept.
  token_req.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  token_req.timeout = options.metadata_timeout;
  const auto token = options.http(token_req);
  if (!token || token->status != 200) {
    return CredentialsResult(std::unexpected(
        "instance metadata: no session token (" +
        (token ? "HTTP " + std::to_string(token->status) : token.error().description) + ")"));
  }
  const std::string session(common::trim(token->body));
  // The token goes into a header of the next requests, so it must be non-empty and on one line.
  if (session.empty() || has_line_break(session))
    return CredentialsResult(std::unexpected("instance metadata: unusable session token"));

  const auto get = [&](const std::string& path) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = base + path;
    req.headers = {{"x-aws-ec2-metadata-token", session}};
    // The timeout applies to each request, so the whole exchange can take up to three times as
    // long.
    req.timeout = options.metadata_timeout;
    return options.http(req);
  };
  const std::string roles_path = "/latest/meta-data/iam/security-credentials/";
  const auto roles = get(roles_path);
  if (!roles || roles->status != 200)
    return CredentialsResult(std::unexpected(
        "instance metadata: no instance role (" +
        (roles ? "HTTP " + std::to_string(roles->status) : roles.error().description) + ")"));
  std::string_view role = roles->body;
  // Only the first line is used. The view points into the body of roles, which lives until the
  // function returns.
  role = common::trim(role.substr(0, role.find('\n')));
  // A role name becomes one path segment below, so an empty name or one holding a '/' is refused.
  if (role.empty() || role.find('/') != std::string_view::npos)
    return CredentialsResult(std::unexpected("instance metadata: no instance role"));
  const auto creds = get(roles_path + sigv4::uri_encode(role));
  if (!creds || creds->status != 200)
    return CredentialsResult(std::unexpected(
        "instance metadata: credentials request failed (" +
        (creds ? "HTTP " + std::to_string(creds->status) : creds.error().description) + ")"));
  return credentials_from_json(creds->body, "instance metadata");
}

CredentialsResult resolve_credentials_chain(const Config& config, const ChainOptions& options) {
  // The test is whether the provider gave an outcome, not whether it succeeded, so an error is
  // returned here as well. A new provider must answer nothing when it is not configured, or it
  // hides the ones after it.
  if (auto c = env_credentials(config)) return *c;
  if (auto c = profile_credentials(config, options)) return *c;
  if (auto c = web_identity_credentials(config, options)) return *c;
  if (auto c = container_credentials(config, options)) return *c;
  if (auto c = imds_credentials(config, options)) return *c;
  return std::unexpected(
      "no AWS credentials found in the environment, shared files, web "
      "identity, container or instance metadata");
}

CredentialsCache::CredentialsCache(Loader loader, std::function<std::int64_t()> now)
    : loader_(std::move(loader)), now_(std::move(now)) {
  if (!now_) now_ = [] { return common::unix_now(); };
}

// Never loads: null tells the caller to use get, which may block. The shared pointer stays valid
// for its holder even after a refresh replaces the cached keys.
std::shared_ptr<const Credentials> CredentialsCache::fresh() {
  std::lock_guard lock(mutex_);
  if (cached_ && (!cached_->expires_at || now_() < *cached_->expires_at - kRefreshMarginSecs))
    return cached_;
  return nullptr;
}

CredentialsResult CredentialsCache::get() {
  // The lock is held while the loader runs. Threads arriving meanwhile wait and then find the new
  // keys in the test below, so they do not load again.
  std::lock_guard lock(mutex_);
  // Keys without an end time do not go stale. Others are renewed early: with an end at 1000 and a
  // margin of m seconds, they serve until 1000 - m.
  if (cached_ && (!cached_->expires_at || now_() < *cached_->expires_at - kRefreshMarginSecs))
    return *cached_;
  auto fresh = loader_();
  if (!fresh) {
    // Keys that are still valid serve until the refresh succeeds.
    if (cached_ && cached_->expires_at && now_() < *cached_->expires_at) return *cached_;
    return fresh;
  }
  // A new object replaces the old one instead of changing it, because requests in progress may
  // still hold the old keys. Failures are not stored, so the next call tries again.
  cached_ = std::make_shared<const Credentials>(*fresh);
  return fresh;
}

}  // namespace aws
