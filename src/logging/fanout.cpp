// The process logger's handler: prints every record through the base handler
// and, once an error tracker is bound, hands records to the tracker's log
// handler and reports error records that carry an error as exceptions.
#include <map>
#include <optional>

#include "logging/clientip.h"
#include "logging/diag.h"
#include "logging/handlers.h"

namespace wendrel::logging {

TrackerSlot::~TrackerSlot() { delete bound_.load(); }

bool TrackerSlot::Bind(TrackerBinding b) {
  auto* fresh = new TrackerBinding(std::move(b));
  const TrackerBinding* expected = nullptr;
  if (!bound_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return false;
  }
  return true;
}

TrackerSlot& ProcessTracker() {
  // Lives until _exit: records may be logged from any thread to the very end.
  static TrackerSlot* slot = new TrackerSlot();
  return *slot;
}

namespace {

// One WithAttrs or WithGroup applied since Setup, replayed on the tracker's
// handler when it is derived.
struct Op {
  bool group = false;
  std::string name;         // group
  std::vector<Attr> attrs;  // attributes
};

// The tracker handler as derived for one logger, and the binding it came from.
struct DerivedLogs {
  const TrackerBinding* root = nullptr;
  std::shared_ptr<const Handler> h;
};

class Fanout : public Handler, public std::enable_shared_from_this<Fanout> {
 public:
  Fanout(std::shared_ptr<const Handler> base, const TrackerSlot* slot) : base_(std::move(base)), slot_(slot) {}
  Fanout(const Fanout& o)
      : Handler(), std::enable_shared_from_this<Fanout>(), base_(o.base_), slot_(o.slot_), ops_(o.ops_),
        groups_(o.groups_), attrs_(o.attrs_) {}  // `derived_` starts absent

  bool Enabled(const base::Context& ctx, Level level) const override {
    if (base_->Enabled(ctx, level) || level >= kError) return true;
    // A request's diagnostics record sees every record of warn and above.
    if (level >= kWarn && DiagFrom(ctx)) return true;
    auto logs = trackerLogs();
    return logs && logs->Enabled(ctx, level);
  }

  base::Error Handle(const base::Context& ctx, const Record& r) const override {
    // Leaves are only computed for records that may be reported or that a
    // request's Diag classifies (warn and above inside such a request).
    std::shared_ptr<Diag> diag = r.level >= kWarn ? DiagFrom(ctx) : nullptr;
    std::vector<leafAttr> lv;
    if (r.level >= kError || diag) lv = leaves(r);
    // Text the database refused to store is the caller's doing, not a
    // failure of ours: the Diag has it written at debug level.
    std::optional<Record> lowered;
    if (diag && diag->noteRecord(r.level, r.message, lv)) {
      lowered = r;
      lowered->level = kDebug;
    }
    const Record& rec = lowered ? *lowered : r;
    base::Error err;
    if (base_->Enabled(ctx, rec.level)) err = base_->Handle(ctx, rec);
    if (auto logs = trackerLogs(); logs && logs->Enabled(ctx, rec.level)) (void)logs->Handle(ctx, rec);
    if (rec.level >= kError) capture(ctx, lv, rec, diag.get());
    return err;
  }

  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<Fanout>(*this);
    h->base_ = base_->WithAttrs(attrs);
    for (const auto& a : attrs) h->attrs_ = appendLeaves(std::move(h->attrs_), groups_, a.key, a.value);
    h->ops_.push_back(Op{false, "", std::move(attrs)});
    return h;
  }

  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    if (name.empty()) return shared_from_this();
    auto h = std::make_shared<Fanout>(*this);
    h->base_ = base_->WithGroup(name);
    h->groups_ = groups_ + name + ".";
    h->ops_.push_back(Op{true, std::move(name), {}});
    return h;
  }

 private:
  std::vector<leafAttr> leaves(const Record& r) const {
    std::vector<leafAttr> out = attrs_;
    for (const auto& a : r.attrs) out = appendLeaves(std::move(out), groups_, a.key, a.value);
    return out;
  }

  // The tracker's log handler with this logger's attributes and groups
  // replayed on it; derived once per logger and binding.
  std::shared_ptr<const Handler> trackerLogs() const {
    const TrackerBinding* root = slot_->Get();
    if (root == nullptr || !root->log_handler) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (derived_ && derived_->root == root) return derived_->h;
    }
    std::shared_ptr<const Handler> h = root->log_handler;
    for (const auto& op : ops_) h = op.group ? h->WithGroup(op.name) : h->WithAttrs(op.attrs);
    auto d = std::make_shared<const DerivedLogs>(DerivedLogs{root, h});
    std::lock_guard<std::mutex> lock(mu_);
    derived_ = std::move(d);
    return h;
  }

  void capture(const base::Context& ctx, const std::vector<leafAttr>& lv, const Record& r, Diag* diag) const {
    const TrackerBinding* b = slot_->Get();
    if (b == nullptr || !b->capture) return;
    base::Error err = recordError(lv);
    if (!err) return;
    // A request's Diag keeps the error as the request's error instead, until
    // its diagnostics are finished.
    if (diag != nullptr && diag->setError(err, r.message)) return;
    std::map<std::string, std::string> logContext;
    for (const auto& leaf : lv) {
      if (clientIPAttr(leaf.name)) continue;
      logContext[leaf.key] = leaf.val.Text();
    }
    b->capture(ctx, err, r.message, logContext);
  }

  std::shared_ptr<const Handler> base_;
  const TrackerSlot* slot_;
  std::vector<Op> ops_;
  std::string groups_;
  std::vector<leafAttr> attrs_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const DerivedLogs> derived_;
};

}  // namespace

std::shared_ptr<const Handler> NewFanout(std::shared_ptr<const Handler> base, const TrackerSlot* slot) {
  return std::make_shared<Fanout>(std::move(base), slot);
}

std::vector<leafAttr> appendLeaves(std::vector<leafAttr> list, const std::string& prefix, const std::string& key,
                                   const Value& value) {
  Value v = value.Resolve();
  if (v.kind() == Value::Kind::Group) {
    std::string p = key.empty() ? prefix : prefix + key + ".";
    for (const auto& m : v.AsGroup()) list = appendLeaves(std::move(list), p, m.key, m.value);
    return list;
  }
  if (key.empty() && v.kind() == Value::Kind::Empty) return list;
  list.push_back(leafAttr{prefix + key, key, std::move(v)});
  return list;
}

base::Error recordError(const std::vector<leafAttr>& leaves) {
  base::Error found;
  for (const auto& leaf : leaves) {
    if (leaf.name == "sentry.skip" && leaf.val.kind() == Value::Kind::Bool && leaf.val.AsBool()) return {};
    if (!found && (leaf.name == "error" || leaf.name == "err") && leaf.val.kind() == Value::Kind::Error &&
        leaf.val.AsError())
      found = leaf.val.AsError();
  }
  return found;
}

}  // namespace wendrel::logging
