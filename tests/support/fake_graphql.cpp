#include "support/fake_graphql.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace starloom::testsupport::graphql {

using nlohmann::json;

namespace {

struct Syntax : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Token {
  enum Kind { Name, Punct, String, Number, End } kind = End;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) { advance(); }
  const Token& peek() const { return tok_; }
  Token take() {
    Token t = tok_;
    advance();
    return t;
  }
  bool punct(std::string_view p) const { return tok_.kind == Token::Punct && tok_.text == p; }
  bool accept(std::string_view p) {
    if (!punct(p)) return false;
    advance();
    return true;
  }
  void expect(std::string_view p) {
    if (!accept(p)) throw Syntax(fmt::format("Expected \"{}\", found \"{}\"", p, tok_.text));
  }
  std::string name() {
    if (tok_.kind != Token::Name) throw Syntax(fmt::format("Expected a name, found \"{}\"", tok_.text));
    return take().text;
  }

 private:
  void advance() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
    tok_ = {};
    if (i_ >= s_.size()) return;
    char c = s_[i_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t b = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      tok_ = {Token::Name, std::string(s_.substr(b, i_ - b))};
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      size_t b = i_++;
      while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
      tok_ = {Token::Number, std::string(s_.substr(b, i_ - b))};
    } else if (c == '"') {
      std::string out;
      for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          char e = s_[++i_];
          out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          out += s_[i_];
        }
      }
      if (i_ >= s_.size()) throw Syntax("Unterminated string");
      ++i_;
      tok_ = {Token::String, out};
    } else if (s_.substr(i_, 3) == "...") {
      i_ += 3;
      tok_ = {Token::Punct, "..."};
    } else {
      tok_ = {Token::Punct, std::string(1, c)};
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  Token tok_;
};

struct Selection {
  enum Kind { Field, Spread, Inline } kind = Field;
  std::string alias, name;  // Field: response key and field; Spread: fragment name
  std::string onType;       // Inline: type condition ("" = none)
  json args = json::object();
  std::vector<Selection> sub;
};

struct Document {
  std::vector<Selection> query;
  std::map<std::string, std::pair<std::string, std::vector<Selection>>> fragments;  // name -> type, selections
};

class Parser {
 public:
  Parser(std::string_view text, const json& vars) : lx_(text), vars_(vars) {}

  Document document() {
    Document d;
    bool haveQuery = false;
    while (lx_.peek().kind != Token::End) {
      if (lx_.punct("{")) {
        d.query = selections();
        haveQuery = true;
        continue;
      }
      std::string kw = lx_.name();
      if (kw == "query") {
        if (lx_.peek().kind == Token::Name) lx_.name();
        if (lx_.accept("(")) {
          while (!lx_.accept(")")) {
            lx_.expect("$");
            std::string var = lx_.name();
            lx_.expect(":");
            std::string type = typeRef();
            if (type.ends_with('!') && (!vars_.contains(var) || vars_[var].is_null())) {
              throw Syntax(fmt::format("Variable ${} of type {} was provided invalid value", var, type));
            }
            if (lx_.accept("=")) value();
          }
        }
        d.query = selections();
        haveQuery = true;
      } else if (kw == "fragment") {
        std::string name = lx_.name();
        if (lx_.name() != "on") throw Syntax("Expected \"on\"");
        std::string type = lx_.name();
        d.fragments[name] = {type, selections()};
      } else {
        throw Syntax(fmt::format("Unexpected \"{}\"", kw));
      }
    }
    if (!haveQuery) throw Syntax("No query in the document");
    return d;
  }

 private:
  std::string typeRef() {
    std::string t;
    if (lx_.accept("[")) {
      std::string inner = typeRef();
      lx_.expect("]");
      t.reserve(inner.size() + 2);
      t.push_back('[');
      t.append(inner);
      t.push_back(']');
    } else {
      t = lx_.name();
    }
    if (lx_.accept("!")) t += "!";
    return t;
  }

  json value() {
    if (lx_.accept("$")) {
      std::string var = lx_.name();
      return vars_.contains(var) ? vars_[var] : json(nullptr);
    }
    if (lx_.accept("{")) {
      json o = json::object();
      while (!lx_.accept("}")) {
        std::string k = lx_.name();
        lx_.expect(":");
        o[k] = value();
      }
      return o;
    }
    if (lx_.accept("[")) {
      json a = json::array();
      while (!lx_.accept("]")) a.push_back(value());
      return a;
    }
    Token t = lx_.take();
    if (t.kind == Token::String) return t.text;
    if (t.kind == Token::Number) return t.text.find('.') == std::string::npos ? json(std::stoll(t.text)) : json(std::stod(t.text));
    if (t.kind == Token::Name) {
      if (t.text == "true") return true;
      if (t.text == "false") return false;
      if (t.text == "null") return nullptr;
      return t.text;  // an enum value
    }
    throw Syntax(fmt::format("Unexpected \"{}\"", t.text));
  }

  std::vector<Selection> selections() {
    lx_.expect("{");
    std::vector<Selection> out;
    while (!lx_.accept("}")) {
      Selection s;
      if (lx_.accept("...")) {
        if (lx_.peek().kind == Token::Name && lx_.peek().text != "on") {
          s.kind = Selection::Spread;
          s.name = lx_.name();
        } else {
          s.kind = Selection::Inline;
          if (lx_.peek().kind == Token::Name) {
            lx_.name();
            s.onType = lx_.name();
          }
          s.sub = selections();
        }
        out.push_back(std::move(s));
        continue;
      }
      s.name = s.alias = lx_.name();
      if (lx_.accept(":")) s.name = lx_.name();
      if (lx_.accept("(")) {
        while (!lx_.accept(")")) {
          std::string k = lx_.name();
          lx_.expect(":");
          s.args[k] = value();
        }
      }
      if (lx_.punct("{")) s.sub = selections();
      out.push_back(std::move(s));
    }
    return out;
  }

  Lexer lx_;
  const json& vars_;
};

class Executor {
 public:
  Executor(const Document& doc, const RepositoryFn& repository, Outcome& out)
      : doc_(doc), repository_(repository), out_(out) {}

  json root() {
    json data = json::object();
    for (const Selection* f : fields(doc_.query, "Query")) {
      json path = json::array({f->alias});
      if (f->name == "__typename") {
        data[f->alias] = "Query";
      } else if (f->name == "repository") {
        ++out_.repositories;
        const std::string owner = f->args.value("owner", ""), name = f->args.value("name", "");
        auto node = repository_(owner, name);
        if (!node) {
          data[f->alias] = nullptr;
          error("NOT_FOUND", fmt::format("Could not resolve to a Repository with the name '{}/{}'.", owner, name), path);
        } else {
          data[f->alias] = object(*f, *node, path);
        }
      } else {
        data[f->alias] = nullptr;
        error("", fmt::format("Field '{}' is not modelled by the fake on type 'Query'", f->name), path);
      }
    }
    return data;
  }

 private:
  // The fields of a selection set for an object of type, fragments spread in.
  std::vector<const Selection*> fields(const std::vector<Selection>& set, const std::string& type) {
    std::vector<const Selection*> out;
    for (const Selection& s : set) {
      if (s.kind == Selection::Field) {
        out.push_back(&s);
      } else if (s.kind == Selection::Inline) {
        if (s.onType.empty() || s.onType == type) {
          auto more = fields(s.sub, type);
          out.insert(out.end(), more.begin(), more.end());
        }
      } else {
        auto it = doc_.fragments.find(s.name);
        if (it == doc_.fragments.end()) throw Syntax(fmt::format("Fragment {} was used, but not defined", s.name));
        if (it->second.first == type || it->second.first == "Node") {
          auto more = fields(it->second.second, type);
          out.insert(out.end(), more.begin(), more.end());
        }
      }
    }
    return out;
  }

  json object(const Selection& sel, const json& node, const json& path) {
    const std::string type = node.value("__typename", "");
    json out = json::object();
    for (const Selection* f : fields(sel.sub, type)) {
      json p = path;
      p.push_back(f->alias);
      if (f->name == "__typename") {
        out[f->alias] = type;
        continue;
      }
      auto it = node.find(f->name);
      if (it == node.end()) {
        out[f->alias] = nullptr;
        error("", fmt::format("Field '{}' is not modelled by the fake on type '{}'", f->name, type), p);
        continue;
      }
      if (it->is_array()) {
        out[f->alias] = connection(*f, *it, p);
      } else if (it->is_object() && !f->sub.empty()) {
        out[f->alias] = object(*f, *it, p);
      } else {
        out[f->alias] = *it;
      }
    }
    return out;
  }

  json connection(const Selection& f, const json& items, const json& path) {
    ++out_.connections;
    const json& first = f.args.contains("first") ? f.args["first"] : json(nullptr);
    const json& last = f.args.contains("last") ? f.args["last"] : json(nullptr);
    if (first.is_null() && last.is_null()) {
      error("MISSING_PAGINATION_BOUNDARIES",
            fmt::format("You must provide a `first` or `last` value to properly paginate the `{}` connection.", f.name),
            path);
      return nullptr;
    }
    const json& bound = first.is_null() ? last : first;
    if (!bound.is_number_integer() || bound.get<long long>() < 1 || bound.get<long long>() > 100) {
      error("EXCESSIVE_PAGINATION",
            fmt::format("Requesting {} records on the `{}` connection exceeds the `{}` limit of 100 records.",
                        bound.dump(), f.name, first.is_null() ? "last" : "first"),
            path);
      return nullptr;
    }
    std::vector<const json*> all;
    const std::string wantPath = f.args.value("path", "");
    for (const json& n : items) {
      if (f.args.contains("path") && n.contains("__path") && n["__path"] != wantPath) continue;
      all.push_back(&n);
    }
    if (f.args.contains("orderBy") && f.args["orderBy"].value("direction", "DESC") == "ASC") {
      std::reverse(all.begin(), all.end());
    }
    const size_t n = std::min<size_t>(all.size(), bound.get<size_t>());
    std::vector<const json*> page = first.is_null() ? std::vector<const json*>(all.end() - n, all.end())
                                                    : std::vector<const json*>(all.begin(), all.begin() + n);
    json out = json::object();
    for (const Selection* s : fields(f.sub, "")) {
      json p = path;
      p.push_back(s->alias);
      if (s->name == "totalCount") {
        out[s->alias] = all.size();
      } else if (s->name == "nodes") {
        json list = json::array();
        for (size_t i = 0; i < page.size(); ++i) {
          json q = p;
          q.push_back(i);
          list.push_back(object(*s, *page[i], q));
        }
        out[s->alias] = std::move(list);
      } else if (s->name == "pageInfo") {
        json info{{"hasNextPage", first.is_null() ? false : all.size() > n},
                  {"hasPreviousPage", first.is_null() ? all.size() > n : false},
                  {"endCursor", n ? json(fmt::format("Y3Vyc29yOnYyOpK{}", n)) : json(nullptr)},
                  {"startCursor", n ? json("Y3Vyc29yOnYyOpK1") : json(nullptr)}};
        json o = json::object();
        for (const Selection* x : fields(s->sub, "PageInfo")) o[x->alias] = info.value(x->name, json(nullptr));
        out[s->alias] = std::move(o);
      } else {
        out[s->alias] = nullptr;
        error("", fmt::format("Field '{}' is not modelled by the fake on connections", s->name), p);
      }
    }
    return out;
  }

  void error(const std::string& type, const std::string& message, const json& path) {
    json e{{"path", path}, {"locations", json::array({json{{"line", 1}, {"column", 1}}})}, {"message", message}};
    if (!type.empty()) e["type"] = type;
    errors.push_back(std::move(e));
  }

 public:
  json errors = json::array();

 private:
  const Document& doc_;
  const RepositoryFn& repository_;
  Outcome& out_;
};

}  // namespace

Outcome execute(std::string_view body, const RepositoryFn& repository) {
  Outcome out;
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("query") || !req["query"].is_string()) {
    out.reply = json{{"message", "Problems parsing JSON"},
                     {"documentation_url", "https://docs.github.com/graphql"}};
    return out;
  }
  const json vars = req.contains("variables") && req["variables"].is_object() ? req["variables"] : json::object();
  try {
    Document doc = Parser(req["query"].get<std::string>(), vars).document();
    Executor ex(doc, repository, out);
    json data = ex.root();
    out.reply = json{{"data", std::move(data)}};
    if (!ex.errors.empty()) out.reply["errors"] = std::move(ex.errors);
  } catch (const Syntax& e) {
    out.reply = json{{"errors", json::array({json{{"message", e.what()},
                                                  {"locations", json::array({json{{"line", 1}, {"column", 1}}})}}})}};
  }
  return out;
}

}  // namespace starloom::testsupport::graphql
