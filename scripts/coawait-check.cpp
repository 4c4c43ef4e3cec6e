// The check of the coroutine rules, built and run by scripts/check-coawait.sh before the build.
//
// g++ 12 destroys some temporaries of a full expression that holds a `co_await` twice: an aggregate (a struct
// built with braces, `Options{...}` or a default argument's `= {}`) and a lambda that owns what it captured. The
// crash comes later, far from the line, and only in some builds. The probes in tests/scripts/coawait/ show each
// case under AddressSanitizer, and the tests there require this check to flag each one. So:
//
// 1. No temporary of class type and no lambda inside the operand of a `co_await`, including the temporaries a
//    default argument makes at the call (reported at the call). Other class types did not fault in the probes;
//    the rule keeps them out all the same, so that whether a type is an aggregate, which one new constructor
//    changes, never decides whether the code is right. The awaited value itself, the operand's own value, is no
//    such temporary: `co_await channel.recv()` keeps the rule; `co_await f(std::string(name))`,
//    `co_await make().wait()` and `co_await run([] {...})` break it. Arguments that name objects
//    (`std::move(value)`, a reference) are fine. Only a temporary whose destructor does something is at risk (a
//    duration or a buffer view has nothing to destroy twice), and a lambda.
// 2. No aggregate temporary and no lambda that owns captures anywhere else in the full expression of a
//    `co_await` either: `describe(Fields{...}) + co_await next()` destroys the fields twice. The value a
//    `co_await` gives is destroyed once, also when it is assigned (`step = co_await next()`).
// 3. An awaitable kept past the statement that makes it (stored in a variable, assigned or returned) must not
//    refer to a temporary of that statement. A coroutine keeps its reference parameters as references (and a
//    member coroutine its object), so `auto op = fetch(url + "/v1")` with `fetch(const std::string&)` leaves the
//    frame a reference to a string that died at the end of the statement, before the await reads it. This is
//    the language's rule, not g++ 12's; naming the awaitable to keep rule 1 is what runs into it.
//
// The way to write it: make each class-type argument a named local first, build the awaitable from the names in a
// statement of its own, and await the named awaitable. The local lives to the end of its block, past the await,
// so a routine may take it by reference; a routine that takes it by value keeps its own copy in its frame:
//
//     Options options{.retries = 2};                  // not: co_await fetch(url, Options{.retries = 2});
//     auto fetching = fetch(url, options);            // fetch(const std::string&, const Options&)
//     auto reply = co_await std::move(fetching);
//
//     auto job = [this] { return work(); };           // not: co_await run(blocking, [this] { ... });
//     auto running = run(blocking, std::move(job));   // run takes the job by value: its frame keeps it
//     auto result = co_await std::move(running);
//
// For each translation unit of the project (compile_commands.json) that holds a `co_await`, Clang's AST is walked
// (templates and their instances, lambdas' bodies included): the operand of every `co_await` written in the
// project's sources below the awaited value itself (rule 1; nested `co_await`s are checked on their own), the rest
// of each full expression that holds one (rule 2), and every call outside a `co_await` operand whose awaitable is
// stored or returned, made by a coroutine (or by a routine of the project's whose body this unit does not see),
// with a temporary bound to a reference parameter or as the object (rule 3). Each breach is reported with its
// file and line.
#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ExprCXX.h>
#include <clang/AST/ParentMapContext.h>
#include <clang/AST/RecursiveASTVisitor.h>
#include <clang/AST/StmtCXX.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/FrontendAction.h>
#include <clang/Tooling/CompilationDatabase.h>
#include <clang/Tooling/Tooling.h>
#include <llvm/Support/raw_ostream.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace clang;

struct Finding {
  std::string file;
  unsigned line = 0, column = 0;
  std::string what;
  // One report per line and kind: a temporary's materialisation and its binding are one breach.
  bool operator<(const Finding& o) const { return std::tie(file, line, what) < std::tie(o.file, o.line, o.what); }
};

std::string g_root;     // the project's folder: only co_awaits written under it are checked
std::string g_exclude;  // the build folder inside it (generated sources)
std::set<Finding> g_findings;

bool in_project(const SourceManager& sm, SourceLocation loc, std::string& file) {
  const SourceLocation at = sm.getFileLoc(loc);
  file = sm.getFilename(at).str();
  if (file.rfind(g_root, 0) != 0) return false;
  if (!g_exclude.empty() && file.rfind(g_exclude, 0) == 0) return false;
  return true;
}

class Visitor : public RecursiveASTVisitor<Visitor> {
  using Base = RecursiveASTVisitor<Visitor>;

 public:
  explicit Visitor(ASTContext& ctx) : ctx_(ctx), sm_(ctx.getSourceManager()) {}

  bool shouldVisitTemplateInstantiations() const { return true; }

  // The calls below a co_await's operand are awaited before their statement ends (rule 3 does not apply there);
  // a lambda's body is statements of its own.
  bool TraverseCoawaitExpr(CoawaitExpr* e) {
    ++awaiting_;
    const bool go_on = Base::TraverseCoawaitExpr(e);
    --awaiting_;
    return go_on;
  }
  bool TraverseDependentCoawaitExpr(DependentCoawaitExpr* e) {
    ++awaiting_;
    const bool go_on = Base::TraverseDependentCoawaitExpr(e);
    --awaiting_;
    return go_on;
  }
  bool TraverseLambdaExpr(LambdaExpr* e) {
    const unsigned outer = awaiting_;
    awaiting_ = 0;
    const bool go_on = Base::TraverseLambdaExpr(e);
    awaiting_ = outer;
    return go_on;
  }

  bool VisitCoawaitExpr(CoawaitExpr* e) {
    if (!e->isImplicit()) check_operand(e->getOperand(), e->getKeywordLoc());
    return true;
  }
  bool VisitDependentCoawaitExpr(DependentCoawaitExpr* e) {
    check_operand(e->getOperand(), e->getKeywordLoc());
    return true;
  }

  // Rule 2: a full expression's temporaries are cleaned up at its end, which is what ExprWithCleanups stands for.
  bool VisitExprWithCleanups(ExprWithCleanups* e) {
    const Expr* await = find_await(e->getSubExpr());
    if (!await) return true;
    keyword_line_ = line_of(isa<CoawaitExpr>(await) ? cast<CoawaitExpr>(await)->getKeywordLoc()
                                                    : cast<DependentCoawaitExpr>(await)->getKeywordLoc());
    look_at(e->getSubExpr(), Scope::FullExpression, nullptr, e);
    return true;
  }

  // Rule 3.
  bool VisitCallExpr(CallExpr* call) {
    if (awaiting_ > 0 || isa<CXXOperatorCallExpr>(call)) return true;
    const FunctionDecl* callee = call->getDirectCallee();
    std::string file;
    if (!callee || !yields_awaitable(call->getType()) || !in_project(sm_, call->getBeginLoc(), file) ||
        !may_keep_references(callee) || !escapes(call))
      return true;
    const std::string name = callee->getQualifiedNameAsString();
    if (const auto* member = dyn_cast<CXXMemberCallExpr>(call)) {
      const Expr* object = member->getImplicitObjectArgument();
      if (object && !member->getMethodDecl()->isStatic() && is_temporary(object))
        report(object, "a temporary object of member coroutine '" + name +
                           "', which the awaitable keeps past the end of the statement (name the object first)");
    }
    const unsigned n = std::min(call->getNumArgs(), callee->getNumParams());
    for (unsigned i = 0; i < n; ++i) {
      if (!callee->getParamDecl(i)->getType()->isReferenceType()) continue;
      const Expr* arg = call->getArg(i);
      const std::string what = "a temporary bound to reference parameter '" +
                               callee->getParamDecl(i)->getNameAsString() + "' of '" + name +
                               "', which the awaitable keeps past the end of the statement (name the argument first)";
      if (const auto* d = dyn_cast<CXXDefaultArgExpr>(arg)) {
        if (d->getExpr() && is_temporary(d->getExpr())) report(call, what + ", made by its default argument");
      } else if (is_temporary(arg)) {
        report(arg, what);
      }
    }
    return true;
  }

 private:
  enum class Scope { Operand, FullExpression };

  void check_operand(const Expr* operand, SourceLocation keyword) {
    std::string file;
    if (!operand || !in_project(sm_, keyword, file)) return;
    keyword_line_ = line_of(keyword);
    // The awaited value: its own materialisation and binding are the awaitable, not a temporary inside.
    const Stmt* top = operand->IgnoreImplicit()->IgnoreParens()->IgnoreImplicit();
    if (isa<LambdaExpr>(top)) {
      report(top, "a lambda" + inside());
      return;
    }
    walk(top, Scope::Operand, nullptr);
  }

  // The temporaries below `s`. Inside a default argument (`call` set) they are made at the call, which is where
  // they are reported: Clang gives the default argument's own expression no place in the calling code.
  void walk(const Stmt* s, Scope scope, const Stmt* call) {
    for (const Stmt* child : s->children())
      if (child) look_at(child, scope, call, s);
  }

  // One node of the expression and what is below it; `parent` is the call a default argument belongs to.
  void look_at(const Stmt* e, Scope scope, const Stmt* call, const Stmt* parent) {
    if (isa<CoawaitExpr>(e) || isa<DependentCoawaitExpr>(e)) return;  // checked on its own
    const Stmt* at = call ? call : e;
    const std::string made = call ? " made by a default argument" : "";
    if (const auto* lambda = dyn_cast<LambdaExpr>(e)) {
      if (scope == Scope::Operand) {
        report(at, "a lambda" + made + inside());
      } else if (is_class(lambda->getType())) {
        report(at, "a lambda that owns what it captured" + made + in_full_expression());
      }
      return;  // its body is not part of this expression
    }
    if (const auto* m = dyn_cast<MaterializeTemporaryExpr>(e)) {
      if (at_risk(m->getType(), scope) && !is_lambda(m->getSubExpr()) && !is_await_result(m->getSubExpr()))
        report(at, temporary(m->getType(), scope) + made + where(scope));
    } else if (const auto* b = dyn_cast<CXXBindTemporaryExpr>(e)) {
      if (at_risk(b->getType(), scope) && !is_lambda(b->getSubExpr()) && !is_named_copy(b->getSubExpr()) &&
          !is_await_result(b->getSubExpr()))
        report(at, temporary(b->getType(), scope) + made + where(scope));
    }
    const Expr* made_elsewhere = nullptr;  // a default argument's or a default member initialiser's expression
    if (const auto* d = dyn_cast<CXXDefaultArgExpr>(e)) made_elsewhere = d->getExpr();
    if (const auto* d = dyn_cast<CXXDefaultInitExpr>(e)) made_elsewhere = d->getExpr();
    if (made_elsewhere) {
      if (const auto* cleanups = dyn_cast<ExprWithCleanups>(made_elsewhere)) made_elsewhere = cleanups->getSubExpr();
      look_at(made_elsewhere, scope, call ? call : parent, parent);
      return;
    }
    walk(e, scope, call);
  }

  // The first co_await written in the project's sources below `s`, outside lambdas' bodies.
  const Expr* find_await(const Stmt* s) const {
    if (!s) return nullptr;
    if (const auto* a = dyn_cast<CoawaitExpr>(s)) {
      std::string file;
      if (!a->isImplicit() && in_project(sm_, a->getKeywordLoc(), file)) return a;
    }
    if (const auto* a = dyn_cast<DependentCoawaitExpr>(s)) {
      std::string file;
      if (in_project(sm_, a->getKeywordLoc(), file)) return a;
    }
    if (isa<LambdaExpr>(s)) return nullptr;
    for (const Stmt* child : s->children())
      if (const Expr* found = find_await(child)) return found;
    return nullptr;
  }

  static bool is_lambda(const Expr* e) { return isa<LambdaExpr>(e->IgnoreImplicit()); }

  // The value a co_await gives, held for an assignment or a conversion (`step = co_await next()`): g++ 12 destroys
  // it once, as the probes show.
  static bool is_await_result(const Expr* e) {
    const Expr* inner = e->IgnoreImplicit()->IgnoreParens();
    return isa<CoawaitExpr>(inner) || isa<DependentCoawaitExpr>(inner);
  }

  // Whether the awaitable a call makes outlives its statement: it initialises a variable, is assigned to one, or is
  // returned. One handed on to another call (a runner that awaits it at once) is that call's business.
  bool escapes(const Expr* call) {
    const Stmt* at = call;
    while (true) {
      const DynTypedNodeList parents = ctx_.getParents(*at);
      if (parents.empty()) return false;
      if (parents[0].get<VarDecl>()) return true;
      const Stmt* parent = parents[0].get<Stmt>();
      if (!parent) return false;
      if (isa<ReturnStmt>(parent)) return true;
      if (const auto* assign = dyn_cast<BinaryOperator>(parent))
        return assign->isAssignmentOp() && assign->getRHS() == at;
      if (const auto* op = dyn_cast<CXXOperatorCallExpr>(parent))
        return op->getOperator() == OO_Equal && op->getNumArgs() == 2 && op->getArg(1) == at;
      const auto* construct = dyn_cast<CXXConstructExpr>(parent);
      const bool carries = isa<ImplicitCastExpr>(parent) || isa<MaterializeTemporaryExpr>(parent) ||
                           isa<CXXBindTemporaryExpr>(parent) || isa<ExprWithCleanups>(parent) ||
                           isa<ParenExpr>(parent) || isa<CXXFunctionalCastExpr>(parent) ||
                           (construct && construct->getNumArgs() == 1);
      if (!carries) return false;
      at = parent;
    }
  }

  // A parameter passed by value that is copied or moved from an object with a name (`value`, `std::move(value)`):
  // that object is not made by the expression, and the rule has always allowed it.
  static bool is_named_copy(const Expr* e) {
    const auto* c = dyn_cast<CXXConstructExpr>(e->IgnoreImplicit());
    if (!c || c->getNumArgs() < 1 || !c->getConstructor()->isCopyOrMoveConstructor()) return false;
    const Expr* from = c->getArg(0)->IgnoreParenImpCasts();
    return from->isGLValue() && !isa<MaterializeTemporaryExpr>(from);
  }

  // An argument that is a temporary of its statement, bound where it is passed (not one that a reference names).
  static bool is_temporary(const Expr* e) {
    while (true) {
      if (const auto* cleanups = dyn_cast<ExprWithCleanups>(e)) {
        e = cleanups->getSubExpr();
      } else if (const auto* cast = dyn_cast<ImplicitCastExpr>(e)) {
        e = cast->getSubExpr();
      } else if (const auto* paren = dyn_cast<ParenExpr>(e)) {
        e = paren->getSubExpr();
      } else {
        break;
      }
    }
    const auto* m = dyn_cast<MaterializeTemporaryExpr>(e);
    return m && m->getStorageDuration() == SD_FullExpression;
  }

  // A class type whose destructor does something: what g++ 12 destroys twice. A trivially destructible one (a
  // duration, a buffer view) or an empty one (an allocator) has nothing to destroy and may stand in the expression.
  static bool is_class(QualType t) {
    const CXXRecordDecl* record = t.getNonReferenceType()->getAsCXXRecordDecl();
    return record && record->hasDefinition() && !record->hasTrivialDestructor() && !record->isEmpty();
  }
  // What g++ 12 destroys twice anywhere in the full expression: an aggregate, or a lambda's closure, with a
  // destructor that does something.
  static bool is_aggregate(QualType t) {
    const CXXRecordDecl* record = t.getNonReferenceType()->getAsCXXRecordDecl();
    return is_class(t) && (record->isAggregate() || record->isLambda());
  }
  static bool at_risk(QualType t, Scope scope) { return scope == Scope::Operand ? is_class(t) : is_aggregate(t); }

  // A routine whose awaitable may keep its reference parameters: a coroutine, or one of the project's whose body
  // is elsewhere. A routine seen to return an awaitable it built is trusted with its arguments.
  bool may_keep_references(const FunctionDecl* callee) const {
    const FunctionDecl* definition = nullptr;
    if (callee->hasBody(definition) && definition->getBody()) return isa<CoroutineBodyStmt>(definition->getBody());
    if (const FunctionDecl* pattern = callee->getTemplateInstantiationPattern()) {
      if (pattern->hasBody(definition) && definition->getBody()) {
        const Stmt* body = definition->getBody();
        return isa<CoroutineBodyStmt>(body) || find_await(body);
      }
    }
    std::string file;
    return in_project(sm_, callee->getLocation(), file);
  }

  // A type that can be awaited: an awaiter itself, or one that makes one.
  bool yields_awaitable(QualType t) const {
    const CXXRecordDecl* record = t.getNonReferenceType()->getAsCXXRecordDecl();
    if (!record || !record->hasDefinition()) return false;
    if (!record->lookup(DeclarationName(&ctx_.Idents.get("await_ready"))).empty()) return true;
    return !record->lookup(ctx_.DeclarationNames.getCXXOperatorName(OO_Coawait)).empty();
  }

  std::string type_name(QualType t) const {
    PrintingPolicy policy(ctx_.getLangOpts());
    policy.SuppressScope = false;
    std::string name = t.getNonReferenceType().getUnqualifiedType().getAsString(policy);
    if (name.size() > 120) name = name.substr(0, 117) + "...";
    return name;
  }
  std::string temporary(QualType t, Scope scope) const {
    return std::string(scope == Scope::Operand ? "a temporary of class type '" : "a temporary of aggregate type '") +
           type_name(t) + "'";
  }
  std::string inside() const { return " inside the co_await expression of line " + std::to_string(keyword_line_); }
  std::string in_full_expression() const {
    return " in the full expression of the co_await of line " + std::to_string(keyword_line_);
  }
  std::string where(Scope scope) const { return scope == Scope::Operand ? inside() : in_full_expression(); }

  unsigned line_of(SourceLocation loc) const { return sm_.getPresumedLoc(sm_.getFileLoc(loc)).getLine(); }

  void report(const Stmt* s, std::string what) {
    std::string file;
    const SourceLocation loc = s->getBeginLoc();
    if (!in_project(sm_, loc, file)) return;  // made inside a library's macro or header: not the project's to change
    const PresumedLoc p = sm_.getPresumedLoc(sm_.getFileLoc(loc));
    g_findings.insert({file, p.getLine(), p.getColumn(), std::move(what)});
  }

  ASTContext& ctx_;
  const SourceManager& sm_;
  unsigned keyword_line_ = 0;
  unsigned awaiting_ = 0;
};

class Consumer : public ASTConsumer {
 public:
  explicit Consumer(const SourceManager& sm) : sm_(sm) {}

  // Only the project's own code can break the rule: the bodies of the libraries' functions (asio, the standard
  // library, JSON) are not parsed at all, which is most of the time a unit takes.
  bool shouldSkipFunctionBody(Decl* d) override {
    std::string file;
    return !in_project(sm_, d->getLocation(), file);
  }

  void HandleTranslationUnit(ASTContext& ctx) override {
    // A unit that does not compile would hide its co_awaits: the tool fails on its errors (see main).
    Visitor(ctx).TraverseDecl(ctx.getTranslationUnitDecl());
  }

 private:
  const SourceManager& sm_;
};

class Action : public ASTFrontendAction {
 protected:
  std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance& ci, StringRef) override {
    ci.getFrontendOpts().SkipFunctionBodies = true;  // the consumer says which
    return std::make_unique<Consumer>(ci.getSourceManager());
  }
};

}  // namespace

// coawait-check ROOT BUILD_DIR FILE...: FILE are entries of BUILD_DIR/compile_commands.json.
int main(int argc, const char** argv) {
  if (argc < 4) {
    llvm::errs() << "usage: coawait-check ROOT BUILD_DIR FILE...\n";
    return 2;
  }
  g_root = std::string(argv[1]) + "/";
  g_exclude = std::string(argv[2]) + "/";
  std::string error;
  auto db = tooling::CompilationDatabase::loadFromDirectory(argv[2], error);
  if (!db) {
    llvm::errs() << "coawait-check: " << error << "\n";
    return 2;
  }
  std::vector<std::string> files(argv + 3, argv + argc);
  tooling::ClangTool tool(*db, files);
  tool.appendArgumentsAdjuster([](const tooling::CommandLineArguments& args, StringRef) {
    tooling::CommandLineArguments out;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // g++'s precompiled header is of no use to Clang, and g++'s own options are unknown to it.
      if (a == "-include" && i + 1 < args.size() && args[i + 1].find("cmake_pch") != std::string::npos) {
        ++i;
        continue;
      }
      if (a.rfind("-W", 0) == 0 || a.rfind("-fsanitize", 0) == 0 || a == "-fno-sanitize-recover=undefined" ||
          a.rfind("-O", 0) == 0 || a.rfind("-g", 0) == 0)
        continue;
      out.push_back(a == "-std=c++23" ? "-std=c++2b" : a);  // Clang 16's name of the same standard
    }
    // libstdc++ 12 offers std::expected only where concepts are at their C++20 level, which Clang 16 has but
    // does not announce; nothing is generated, so warnings are not this check's business.
    out.insert(out.begin() + 1, {"-resource-dir=" CLANG_RESOURCE_DIR, "-Wno-everything", "-Wno-builtin-macro-redefined",
                                 "-U__cpp_concepts", "-D__cpp_concepts=202002L"});
    return out;
  });
  const int status = tool.run(tooling::newFrontendActionFactory<Action>().get());
  for (const Finding& f : g_findings)
    llvm::outs() << f.file.substr(g_root.size()) << ":" << f.line << ":" << f.column << ": " << f.what << "\n";
  if (status != 0) {
    llvm::errs() << "coawait-check: a translation unit did not compile with Clang; its co_awaits are unchecked\n";
    return 2;
  }
  return g_findings.empty() ? 0 : 1;
}
