// The direct JSON writer of KIVOL records without a block: casts each inline
// part of a record line straight into the output, without building a Value,
// giving the bytes the canonical JSON writer gives for the built record.
// Shared by the text projections and the file projection.
#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal.hpp"
#include "kivo/json/emit.hpp"
#include "kivo/json/writer.hpp"

namespace kivo::kivol {

constexpr std::size_t kDirectBlockColumn = static_cast<std::size_t>(-1);

// One field of the list in effect, in the byte order of the names.
struct DirectColumn {
  std::string key;                           // the JSON key with its quotes and ':'
  std::size_t ordinal = kDirectBlockColumn;  // position among the inline fields
  std::optional<std::string> type;           // declared type
};

struct DirectPart {
  std::string_view text;
  bool quoted;
};

class DirectWriter {
 public:
  explicit DirectWriter(std::string& out, std::size_t hint) : out_(out) { open(hint); }

  void prepare(const FieldList& list) {
    columns_.clear();
    arity_ = list.arity;
    std::vector<std::size_t> order(list.fields.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return list.fields[a].name < list.fields[b].name; });
    std::vector<std::size_t> ordinals(list.fields.size(), kDirectBlockColumn);
    std::size_t k = 0;
    for (std::size_t i = 0; i < list.fields.size(); ++i) {
      if (!list.fields[i].block) ordinals[i] = k++;
    }
    for (std::size_t i : order) {
      const FieldDecl& f = list.fields[i];
      DirectColumn c;
      append_json_string(c.key, f.name);
      c.key += ':';
      c.ordinal = ordinals[i];
      if (auto t = f.declared_type()) c.type = std::string(*t);
      columns_.push_back(std::move(c));
    }
  }

  // One record from its inline parts only. True when building it would have
  // raised no diagnostic: as many parts as inline fields (or none) and every
  // typed part cast; otherwise the bytes are written all the same (nulls in
  // place of what failed) and a caller that reports diagnostics rewinds them.
  bool record(std::string_view line) {
    parts_.clear();
    split_inline(line, [&](std::string_view text, bool quoted) { parts_.push_back({text, quoted}); });
    bool clean = parts_.empty() || parts_.size() == arity_;
    o_ = w_->need(o_, 1);
    *o_++ = '{';
    bool first = true;
    for (const DirectColumn& c : columns_) {
      o_ = w_->need(o_, c.key.size() + 1);
      if (!first) *o_++ = ',';
      first = false;
      o_ = json::put(o_, c.key.data(), c.key.size());
      if (c.ordinal >= parts_.size()) {
        null();
        continue;
      }
      const DirectPart& p = parts_[c.ordinal];
      if (p.quoted) {
        o_ = json::write_string(*w_, o_, p.text);
      } else if (p.text.empty()) {
        null();
      } else if (c.type) {
        if (auto v = cast_typed_checked_view(p.text, *c.type)) {
          scalar(*v);
        } else {
          null();
          clean = false;
        }
      } else {
        scalar(cast_inline_view(p.text));
      }
    }
    o_ = w_->need(o_, 1);
    *o_++ = '}';
    return clean;
  }

  // Where the next byte goes, and a return there that drops what followed.
  std::size_t offset() const noexcept { return static_cast<std::size_t>(o_ - out_.data()); }
  void rewind(std::size_t offset) noexcept { o_ = out_.data() + offset; }

  void value(const Value& v) {
    w_->finish(o_);
    write_json_depth(out_, v, 0);
    open(64);
  }

  void put(char c) {
    o_ = w_->need(o_, 1);
    *o_++ = c;
  }

  void finish() { w_->finish(o_); }

 private:
  void open(std::size_t hint) {
    w_.emplace(out_, hint);
    o_ = w_->start();
  }
  void null() {
    o_ = w_->need(o_, 4);
    o_ = json::put(o_, "null", 4);
  }
  void scalar(const ScalarView& v) {
    switch (v.tag) {
      case Tag::String:
        o_ = json::write_string(*w_, o_, v.text);
        return;
      case Tag::Int:
        o_ = w_->need(o_, 24);
        o_ = std::to_chars(o_, o_ + 24, v.i).ptr;
        return;
      case Tag::Float:
        o_ = json::write_float(*w_, o_, v.f);
        return;
      case Tag::Bool:
        o_ = w_->need(o_, 5);
        o_ = v.b ? json::put(o_, "true", 4) : json::put(o_, "false", 5);
        return;
      default:
        null();
        return;
    }
  }

  std::string& out_;
  std::optional<json::Out> w_;
  char* o_ = nullptr;
  std::vector<DirectColumn> columns_;
  std::vector<DirectPart> parts_;
  std::size_t arity_ = 0;
};

}  // namespace kivo::kivol
