// Test helper: captures the process log records written while it lives
// (it replaces the default logger and puts the previous one back at its end).
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace wendrel::testsupport {

class CaptureLogs {
 public:
  struct Rec {
    logging::Level level;
    std::string msg;
    std::vector<logging::Attr> attrs;
    // The text of attribute `key`, "" when absent.
    std::string attr(std::string_view key) const {
      for (auto& a : attrs)
        if (a.key == key) return a.value.Resolve().Text();
      return "";
    }
    bool has(std::string_view key) const {
      for (auto& a : attrs)
        if (a.key == key) return true;
      return false;
    }
  };

  CaptureLogs() : saved_(logging::Default()) {
    logging::SetDefault(logging::Logger(std::make_shared<H>(st_, std::vector<logging::Attr>{})));
  }
  ~CaptureLogs() { logging::SetDefault(saved_); }

  std::vector<Rec> records() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->recs;
  }
  std::vector<Rec> find(std::string_view msg) const {
    std::vector<Rec> out;
    for (auto& r : records())
      if (r.msg == msg) out.push_back(r);
    return out;
  }
  size_t count(std::string_view msg) const { return find(msg).size(); }
  // Forgets what was captured so far.
  void clear() {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->recs.clear();
  }
  // The first record with message `msg` is captured, then its log call
  // throws: a fault inside whatever code logged it.
  void throwOnce(std::string msg) {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->throwOn = std::move(msg);
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Rec> recs;
    std::string throwOn;
  };
  struct H : logging::Handler {
    H(std::shared_ptr<State> s, std::vector<logging::Attr> pre) : st(std::move(s)), pre(std::move(pre)) {}
    bool Enabled(const base::Context&, logging::Level) const override { return true; }
    base::Error Handle(const base::Context&, const logging::Record& r) const override {
      Rec rec{r.level, r.message, pre};
      rec.attrs.insert(rec.attrs.end(), r.attrs.begin(), r.attrs.end());
      std::lock_guard<std::mutex> l(st->mu);
      st->recs.push_back(std::move(rec));
      if (!st->throwOn.empty() && r.message == st->throwOn) {
        st->throwOn.clear();
        throw std::runtime_error("log handler fault");
      }
      return {};
    }
    std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr> attrs) const override {
      auto all = pre;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<H>(st, std::move(all));
    }
    std::shared_ptr<const logging::Handler> WithGroup(std::string) const override {
      return std::make_shared<H>(st, pre);
    }
    std::shared_ptr<State> st;
    std::vector<logging::Attr> pre;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  logging::Logger saved_;
};

}  // namespace wendrel::testsupport
