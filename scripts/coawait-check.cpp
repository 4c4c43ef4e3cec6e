// The check of the coroutine rule, built and run by scripts/check-coawait.sh before the build.
//
// The rule: g++ 12 mishandles temporaries of class type inside a `co_await` expression. It destroys such a
// temporary twice, or before the awaited operation that still refers to it has finished (a lambda handed to the
// operation, a string bound to a reference parameter, the object an awaitable was asked of). The crash comes
// later, far from the line, and only in some builds. So no such temporary may stand inside the expression: bind
// it to a named local first, and await the named awaitable:
//
//     auto job = [this] { return work(); };            // not: co_await run(blocking, [this] { ... });
//     auto running = run(blocking, std::move(job));
//     auto result = co_await std::move(running);
//
// Only a temporary whose destructor does something is at risk (a duration or a buffer view has nothing to
// destroy twice), and a lambda, which the awaited operation keeps referring to.
//
// The awaitable itself, the operand's own value, is no such temporary: `co_await channel.recv()` keeps the rule;
// `co_await f(std::string(name))`, `co_await make().wait()` and `co_await run([] {...})` break it. Arguments that
// name objects (`std::move(value)`, a reference) are fine; a class-type argument passed by value is a temporary
// too when it is built in the call, so take class types by reference in routines that are awaited.
//
// For each translation unit of the project (compile_commands.json) that holds a `co_await`, Clang's AST is walked:
// in the operand of every `co_await` written in the project's sources (templates and their instances, lambdas'
// bodies included), below the awaited value itself, any lambda and any materialised or bound temporary of class
// type is reported with its file and line. Nested `co_await`s are checked on their own.
#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ExprCXX.h>
#include <clang/AST/RecursiveASTVisitor.h>
#include <clang/AST/StmtCXX.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/FrontendAction.h>
#include <clang/Tooling/CompilationDatabase.h>
#include <clang/Tooling/Tooling.h>
#include <llvm/Support/raw_ostream.h>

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
  bool operator<(const Finding& o) const {
    return std::tie(file, line, column, what) < std::tie(o.file, o.line, o.column, o.what);
  }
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
 public:
  explicit Visitor(ASTContext& ctx) : ctx_(ctx), sm_(ctx.getSourceManager()) {}

  bool shouldVisitTemplateInstantiations() const { return true; }

  bool VisitCoawaitExpr(CoawaitExpr* e) {
    if (!e->isImplicit()) check(e->getOperand(), e->getKeywordLoc());
    return true;
  }
  bool VisitDependentCoawaitExpr(DependentCoawaitExpr* e) {
    check(e->getOperand(), e->getKeywordLoc());
    return true;
  }

 private:
  void check(const Expr* operand, SourceLocation keyword) {
    std::string file;
    if (!operand || !in_project(sm_, keyword, file)) return;
    keyword_line_ = sm_.getPresumedLoc(sm_.getFileLoc(keyword)).getLine();
    // The awaited value: its own materialisation and binding are the awaitable, not a temporary inside.
    const Stmt* top = operand->IgnoreImplicit()->IgnoreParens()->IgnoreImplicit();
    if (isa<LambdaExpr>(top)) {
      report(top, "a lambda");
      return;
    }
    walk(top);
  }

  void walk(const Stmt* s) {
    for (const Stmt* child : s->children()) {
      if (!child) continue;
      if (isa<CoawaitExpr>(child) || isa<DependentCoawaitExpr>(child)) continue;  // checked on its own
      if (isa<LambdaExpr>(child)) {
        report(child, "a lambda");
        continue;  // its body is not part of this expression
      }
      if (const auto* m = dyn_cast<MaterializeTemporaryExpr>(child)) {
        if (is_class(m->getType()) && !is_lambda(m->getSubExpr()))
          report(child, "a temporary of class type '" + type_name(m->getType()) + "'");
      } else if (const auto* b = dyn_cast<CXXBindTemporaryExpr>(child)) {
        if (!is_lambda(b->getSubExpr()) && !is_named_copy(b->getSubExpr()))
          report(child, "a temporary of class type '" + type_name(b->getType()) + "'");
      }
      if (const auto* d = dyn_cast<CXXDefaultArgExpr>(child)) {
        // A default argument's temporaries are made at the call, inside the expression; reported at the call.
        if (const Expr* arg = d->getExpr()) walk_default(arg, child);
        continue;
      }
      walk(child);
    }
  }

  void walk_default(const Stmt* s, const Stmt* call_site) {
    for (const Stmt* child : s->children()) {
      if (!child) continue;
      if (const auto* m = dyn_cast<MaterializeTemporaryExpr>(child)) {
        if (is_class(m->getType()))
          report(call_site, "a temporary of class type '" + type_name(m->getType()) + "' of a default argument");
      } else if (const auto* b = dyn_cast<CXXBindTemporaryExpr>(child)) {
        report(call_site, "a temporary of class type '" + type_name(b->getType()) + "' of a default argument");
      }
      walk_default(child, call_site);
    }
  }

  static bool is_lambda(const Expr* e) { return isa<LambdaExpr>(e->IgnoreImplicit()); }

  // A parameter passed by value that is copied or moved from an object with a name (`value`, `std::move(value)`):
  // that object is not made by the expression, and the rule has always allowed it.
  static bool is_named_copy(const Expr* e) {
    const auto* c = dyn_cast<CXXConstructExpr>(e->IgnoreImplicit());
    if (!c || c->getNumArgs() < 1 || !c->getConstructor()->isCopyOrMoveConstructor()) return false;
    const Expr* from = c->getArg(0)->IgnoreParenImpCasts();
    return from->isGLValue() && !isa<MaterializeTemporaryExpr>(from);
  }

  // A class type whose destructor does something: what g++ 12 destroys twice. A trivially destructible one (a
  // duration, a buffer view) has nothing to destroy and may stand in the expression.
  static bool is_class(QualType t) {
    const CXXRecordDecl* record = t.getNonReferenceType()->getAsCXXRecordDecl();
    return record && record->hasDefinition() && !record->hasTrivialDestructor();
  }

  std::string type_name(QualType t) const {
    PrintingPolicy policy(ctx_.getLangOpts());
    policy.SuppressScope = false;
    std::string name = t.getNonReferenceType().getUnqualifiedType().getAsString(policy);
    if (name.size() > 120) name = name.substr(0, 117) + "...";
    return name;
  }

  void report(const Stmt* s, std::string what) {
    std::string file;
    const SourceLocation loc = s->getBeginLoc();
    if (!in_project(sm_, loc, file)) {
      // A temporary made inside a macro or a header of the project's own: shown at the co_await.
      return;
    }
    const PresumedLoc p = sm_.getPresumedLoc(sm_.getFileLoc(loc));
    what += " inside the co_await expression of line " + std::to_string(keyword_line_);
    g_findings.insert({file, p.getLine(), p.getColumn(), std::move(what)});
  }

  ASTContext& ctx_;
  const SourceManager& sm_;
  unsigned keyword_line_ = 0;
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
