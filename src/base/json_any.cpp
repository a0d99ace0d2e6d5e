/*
 * Builds JSON values as reference-counted nodes, decodes them from a parsed tree or straight from
 * a reader, and writes them back as text. Null is the absence of a node. Both decoders link a
 * container's node into its parent while it is still empty and fill it afterwards through a
 * non-const pointer, so a node is immutable only once Decode returns. Freeing, decoding and
 * writing keep pending work in a vector, so nesting depth costs heap and not call stack.
 */
#include "base/json_any.h"

#include "base/json_parser.h"
#include "base/json_write.h"

namespace wendrel::base::json {

// Has a field for each kind of payload, and only the one matching kind is set; the others keep
// their defaults, which the accessors of Any rely on.
struct Any::Node {
  Kind kind = Kind::Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Any> items;
  std::map<std::string, Any> members;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();
};

// For [[[]]] the outer node hands the middle one to work, which in turn hands over the inner one.
// Each is freed with no children left, so the nested destructor call finds nothing to do.
Any::Node::~Node() {
  // Release children iteratively: a child this node owns alone is emptied
  // of its own children before it is freed.
  std::vector<std::shared_ptr<const Node>> work;
  auto drain = [&work](Node& n) {
    for (auto& c : n.items)
      if (c.n_) work.push_back(std::move(c.n_));
    n.items.clear();
    for (auto& [k, c] : n.members)
      if (c.n_) work.push_back(std::move(c.n_));
    n.members.clear();
  };
  drain(*this);
  while (!work.empty()) {
    std::shared_ptr<const Node> p = std::move(work.back());
    work.pop_back();
    // A node that is still shared keeps its children; the reset below only gives up this
    // reference, and the last owner destroys it.
    if (p.use_count() == 1) {
      // Sole owner: nodes are created non-const, so mutating it is sound.
      drain(const_cast<Node&>(*p));
    }
    p.reset();
  }
}

namespace {
// The accessors return references, so a null Any needs objects that outlive the call.
const std::string kEmptyString;
const std::vector<Any> kEmptyItems;
const std::map<std::string, Any> kEmptyMembers;
}  // namespace

Any Any::Bool(bool b) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Bool;
  n->b = b;
  return Any(std::move(n));
}
Any Any::Number(double d) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Number;
  n->num = d;
  return Any(std::move(n));
}
Any Any::String(std::string s) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::String;
  n->str = std::move(s);
  return Any(std::move(n));
}
Any Any::Array(std::vector<Any> items) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Array;
  n->items = std::move(items);
  return Any(std::move(n));
}
Any Any::Object(std::map<std::string, Any> members) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Object;
  n->members = std::move(members);
  return Any(std::move(n));
}
// None of these accessors checks the kind. A mismatch reads the node's unused default, so number()
// of a string is 0 and items() of an object is an empty vector.
Kind Any::kind() const { return n_ ? n_->kind : Kind::Null; }
bool Any::boolean() const { return n_ && n_->b; }
double Any::number() const { return n_ ? n_->num : 0; }
const std::string& Any::string() const { return n_ ? n_->str : kEmptyString; }
const std::vector<Any>& Any::items() const { return n_ ? n_->items : kEmptyItems; }
const std::map<std::string, Any>& Any::members() const { return n_ ? n_->members : kEmptyMembers; }

Error Decode(ValueRef ref, Any& out, std::string_view field) {
  const Value& v = *ref;
  // Leaves are built directly; containers get a node at once, are linked
  // into their parent, and are filled when their turn on the stack comes.
  auto leaf = [&](const Value& x, Any& dst) -> Error {
    switch (x.kind()) {
      case Kind::Null: dst = Any(); return {};
      case Kind::Bool: dst = Any::Bool(x.boolean()); return {};
      case Kind::String: dst = Any::String(x.text()); return {};
      case Kind::Number: {
        double d = 0;
        if (!ParseFloat64(x.text(), d)) return TypeError(x, field, "float64");
        dst = Any::Number(d);
        return {};
      }
      default: return {};
    }
  };
  if (v.kind() != Kind::Array && v.kind() != Kind::Object) {
    Any tmp;
    if (auto e = leaf(v, tmp)) return e;
    out = std::move(tmp);
    return {};
  }
  using Node = Any::Node;
  auto makeNode = [](Kind k) {
    auto n = std::make_shared<Node>();
    n->kind = k;
    return n;
  };
  auto rootNode = makeNode(v.kind());
  // The work list shares ownership: a node replaced by a later duplicate key
  // must stay alive until its turn comes.
  std::vector<std::pair<const Value*, std::shared_ptr<Node>>> work{{&v, rootNode}};
  // The newest entry is filled first, which is fine because each container is already linked into
  // its parent. A replaced duplicate is still decoded: {"a":[1e999],"a":2} fails on the number
  // even though 2 would win.
  while (!work.empty()) {
    auto [x, n] = std::move(work.back());
    work.pop_back();
    // A container's new node gets two owners, the work list and dst, so what is filled in later
    // through the list shows up in the parent.
    auto child = [&](const Value& c, Any& dst) -> Error {
      if (c.kind() == Kind::Array || c.kind() == Kind::Object) {
        auto cn = makeNode(c.kind());
        work.emplace_back(&c, cn);
        dst = Any(std::move(cn));
        return {};
      }
      return leaf(c, dst);
    };
    if (x->kind() == Kind::Array) {
      n->items.resize(x->items().size());
      for (size_t i = 0; i < x->items().size(); ++i)
        if (auto e = child(x->items()[i], n->items[i])) return e;
    } else {
      for (const auto& [k, c] : x->members()) {
        Any tmp;
        if (auto e = child(c, tmp)) return e;
        n->members[k] = std::move(tmp);  // the last duplicate wins
      }
    }
  }
  out = Any(std::move(rootNode));
  return {};
}

// A reader error returns at once, while a number that does not fit is remembered and reading goes
// on, so a later syntax error is the one reported. out is assigned only when neither happened and
// otherwise keeps its old value.
Error Decode(Reader& r, Any& out, std::string_view field) {
  using Node = Any::Node;
  // A scalar leaf from its value; a number out of range is an error (kept
  // while the rest of the value is read).
  Error first;
  Value v;
  auto leaf = [&](Any& dst) -> Error {
    if (auto e = r.ReadValue(v)) return e;
    switch (v.kind()) {
      case Kind::Bool: dst = Any::Bool(v.boolean()); break;
      case Kind::String: dst = Any::String(std::move(v.mutable_text())); break;
      case Kind::Number: {
        double d = 0;
        if (ParseFloat64(v.text(), d))
          dst = Any::Number(d);
        else if (!first)
          first = TypeError(v, field, "float64");
        break;
      }
      default: dst = Any(); break;
    }
    r.Drop(v);
    return {};
  };
  auto k = r.PeekKind();
  if (!k.ok()) return k.error();
  if (*k != Kind::Array && *k != Kind::Object) {
    Any tmp;
    if (auto e = leaf(tmp)) return e;
    if (first) return first;
    out = std::move(tmp);
    return {};
  }
  // Containers get a node when they open, linked into their parent; the
  // stack holds the open ones (innermost last).
  auto open = [&r](Kind kind) -> Result<std::shared_ptr<Node>> {
    if (auto e = kind == Kind::Object ? r.BeginObject() : r.BeginArray()) return e;
    auto n = std::make_shared<Node>();
    n->kind = kind;
    return n;
  };
  auto root = open(*k);
  if (!root.ok()) return root.error();
  // root keeps its own reference beside the stack's, because the stack is empty by the time the
  // finished tree moves into out.
  std::vector<std::shared_ptr<Node>> stack{*root};
  std::string key;
  while (!stack.empty()) {
    Node& n = *stack.back();
    Any* slot;
    if (n.kind == Kind::Object) {
      auto more = r.NextMember(key);
      if (!more.ok()) return more.error();
      if (!*more) {
        stack.pop_back();
        continue;
      }
      // Go decodes into a fresh value and the last duplicate wins.
      slot = &n.members[key];
      *slot = Any();
      key.clear();
    } else {
      auto more = r.NextItem();
      if (!more.ok()) return more.error();
      if (!*more) {
        stack.pop_back();
        continue;
      }
      // slot points into this vector and holds only until the next append, which is why the stack
      // keeps nodes and not slots.
      n.items.emplace_back();
      slot = &n.items.back();
    }
    auto ck = r.PeekKind();
    if (!ck.ok()) return ck.error();
    if (*ck == Kind::Array || *ck == Kind::Object) {
      auto c = open(*ck);
      if (!c.ok()) return c.error();
      *slot = Any(*c);
      stack.push_back(std::move(*c));  // invalidates n
    } else if (auto e = leaf(*slot)) {
      return e;
    }
  }
  if (first) return first;
  out = Any(std::move(*root));
  return {};
}

// Writes depth first with one Frame per open container. For {"a":[1,2]} the object frame writes
// the brace, key and colon, the array frame then goes on top and writes [1,2], and the object
// frame resumes to close. Frames point into a, which must stay alive and unchanged meanwhile.
void AppendAny(std::string& out, const Any& a, bool escape_html) {
  struct Frame {
    const Any* v;
    size_t idx;
    std::map<std::string, Any>::const_iterator it;
  };
  auto scalar = [&](const Any& x) {
    switch (x.kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += x.boolean() ? "true" : "false"; break;
      case Kind::Number: AppendFloat64(out, x.number()); break;
      case Kind::String: AppendString(out, x.string(), escape_html); break;
      default: break;
    }
  };
  std::vector<Frame> stack;
  auto open = [&](const Any& x) {
    if (x.kind() == Kind::Array) {
      out += '[';
      stack.push_back(Frame{&x, 0, {}});
    } else if (x.kind() == Kind::Object) {
      out += '{';
      stack.push_back(Frame{&x, 0, x.members().begin()});
    } else {
      scalar(x);
    }
  };
  open(a);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->kind() == Kind::Array) {
      const auto& items = f.v->items();
      if (f.idx == items.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.idx > 0) out += ',';
      // idx advances before open, since pushing a frame may move the one f refers to.
      const Any& c = items[f.idx++];
      open(c);  // may invalidate f
    } else {
      const auto& m = f.v->members();
      if (f.it == m.end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.idx > 0) out += ',';
      // Used only for the comma test here; the iterator keeps the position.
      ++f.idx;
      auto it = f.it++;
      AppendString(out, it->first, escape_html);
      out += ':';
      open(it->second);  // may invalidate f
    }
  }
}

}  // namespace wendrel::base::json
