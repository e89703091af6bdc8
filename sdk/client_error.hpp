#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sdk/signing.hpp"

namespace sdk {

class ClientError {
 public:
  enum class Kind { Transport, Json, Http, Sign, Config };

  static ClientError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static ClientError json(std::string reader_message) {
    return {Kind::Json, std::move(reader_message)};
  }
  static ClientError http(std::uint16_t status, std::string body) {
    ClientError e{Kind::Http, std::move(body)};
    e.status_ = status;
    return e;
  }
  static ClientError sign(SignError err) {
    ClientError e{Kind::Sign, {}};
    e.sign_ = err;
    return e;
  }
  static ClientError config(std::string text) { return {Kind::Config, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text: transport description, JSON reader message, HTTP body or config text.
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }
  SignError sign_error() const { return sign_; }

  // "transport: ...", "json: ...", "http 503: ...", "sign: ...", "config: ...".
  std::string display() const;
  // Transport("..."), Json("..."), Http { status: 503, body: "..." }, Sign(Missing), Config("...").
  std::string debug() const;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  SignError sign_ = SignError::Missing;
};

}  // namespace sdk
