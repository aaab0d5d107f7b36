#include "proxy/http_types.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/status.hpp>

#include "base/text.h"

namespace brelvox::proxy {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path; false on a broken escape.
bool unescape_path(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]);
    int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!is_token_char(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equal_fold_ascii(f.name, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equal_fold_ascii(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equal_fold_ascii(f.name, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (equal_fold_ascii(f.name, name)) out.push_back(f.value);
  }
  return out;
}

Task<Result<std::size_t>> StringBody::Read(char* dst, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  co_return k;
}

Task<Result<std::string>> ReadAll(BodyReader& body, std::size_t max) {
  std::string out;
  constexpr std::size_t kChunk = 32768;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto n = co_await body.Read(buf.get(), kChunk);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > max) co_return fail(Error(kBodyTooLarge));
    out.append(buf.get(), *n);
  }
}

Task<Result<bool>> LineReader::Next(std::string& line) {
  std::size_t scanned = start_;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end - start_ > max_) co_return fail(Error(kLineTooLong));
      if (end > start_ && buf_[end - 1] == '\r') --end;
      line.assign(buf_, start_, end - start_);
      start_ = nl + 1;
      if (start_ > 65536 && start_ * 2 > buf_.size()) {
        buf_.erase(0, start_);
        start_ = 0;
      }
      co_return true;
    }
    scanned = buf_.size();
    if (buf_.size() - start_ > max_) co_return fail(Error(kLineTooLong));
    if (eof_) {
      if (start_ >= buf_.size()) co_return false;
      std::size_t end = buf_.size();
      if (buf_[end - 1] == '\r') --end;
      line.assign(buf_, start_, end - start_);
      start_ = buf_.size();
      co_return true;
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned -= start_;
      start_ = 0;
    }
    constexpr std::size_t kChunk = 16384;
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
    auto n = co_await body_.Read(chunk_.get(), kChunk);
    if (!n) co_return fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk_.get(), *n);
    }
  }
}

bool LineReader::Ready() const {
  return eof_ || buf_.find('\n', start_) != std::string::npos || body_.Ended();
}

std::string LineReader::TakeBuffered() {
  std::string out = buf_.substr(start_);
  buf_.clear();
  start_ = 0;
  return out;
}

Request::Request() : ctx_(brelvox::Context::background()), body_(std::make_shared<StringBody>(std::string())) {}

std::string Request::URL() const {
  if (AbsoluteForm()) return Target;
  std::string out = RawPath;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

bool Request::ParseTarget(std::string_view target) {
  Target = std::string(target);
  Scheme.clear();
  Path.clear();
  RawPath.clear();
  RawQuery.clear();
  if (target.empty()) return false;
  if (target == "*") {
    Path.assign(1, '*');
    RawPath.assign(1, '*');
    return true;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : target.substr(0, colon)) {
      bool ok = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      ok = ok || ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
      if (!ok) return false;
    }
    Scheme = std::string(target.substr(0, colon));
    rest = target.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    Host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) RawQuery = std::string(rest.substr(q + 1));
  RawPath = std::string(raw_path);
  return unescape_path(raw_path, Path);
}

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

std::string_view StatusText(int status) {
  auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (s == boost::beast::http::status::unknown) return {};
  return boost::beast::http::obsolete_reason(s);
}

}  // namespace brelvox::proxy
