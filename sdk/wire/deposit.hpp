#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"

namespace sdk::wire {

struct DepositPresignRequest {
  std::string book_id;
  std::string object_key;
  bool rights_attested = false;
  std::optional<std::uint64_t> declared_size_bytes;

  bool operator==(const DepositPresignRequest&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = DepositPresignRequest;
    return std::tuple{field("book_id", &R::book_id), field("object_key", &R::object_key),
                      field("rights_attested", &R::rights_attested),
                      field("declared_size_bytes", &R::declared_size_bytes).omit_if_absent()};
  }
};

struct DepositPresignResponse {
  std::string put_url;
  std::uint32_t expires_in_secs = 0;

  bool operator==(const DepositPresignResponse&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = DepositPresignResponse;
    return std::tuple{field("put_url", &R::put_url), field("expires_in_secs", &R::expires_in_secs)};
  }
};

struct DepositCompleteRequest {
  std::string book_id;
  std::string object_key;
  bool rights_attested = false;

  bool operator==(const DepositCompleteRequest&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = DepositCompleteRequest;
    return std::tuple{field("book_id", &R::book_id), field("object_key", &R::object_key),
                      field("rights_attested", &R::rights_attested)};
  }
};

struct DepositCompleteResponse {
  std::string status;
  std::string pdf_uploaded_at;
  std::optional<std::string> pdf_sha256;

  bool operator==(const DepositCompleteResponse&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = DepositCompleteResponse;
    return std::tuple{field("status", &R::status), field("pdf_uploaded_at", &R::pdf_uploaded_at),
                      field("pdf_sha256", &R::pdf_sha256)};
  }
};

struct DepositSubmitRequest {
  std::vector<std::string> book_ids;

  bool operator==(const DepositSubmitRequest&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    return std::tuple{field("book_ids", &DepositSubmitRequest::book_ids)};
  }
};

struct DepositSubmitResponse {
  std::string job_id;
  std::string work_set_uri;

  bool operator==(const DepositSubmitResponse&) const = default;
  static constexpr auto json_fields() {
    using common::json::field;
    using R = DepositSubmitResponse;
    return std::tuple{field("job_id", &R::job_id), field("work_set_uri", &R::work_set_uri)};
  }
};

}  // namespace sdk::wire
