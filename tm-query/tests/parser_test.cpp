/*
 * Pins down the parser from three sides: the wording and token of its refusals, the trees and
 * spans of accepted text, and very deep nesting. parse_text runs a lexer and the parser over a
 * string and hands back a Program or a SyntaxError; found_text and statements_text turn these into
 * strings for the tables to compare. The message constants stand for places in the grammar. A
 * token can pass the list of one place and be refused by the next, so the tables check which list
 * is reported, and a random run checks that no other message turns up.
 */
#include "tm_query/parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "tm_query/query_error.hpp"

namespace tm_query {
namespace {

// The token names in these lists are in alphabetical order, with end of file last. Messages are
// compared whole, so a token newly allowed at some place changes the constant for that place.
const char* const kTop =
    "expected `Bool`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `Return`, `Semi`, "
    "`String`, or end of file";
// Inside a block, } takes the place of end of file: the text "if a { x = 1;" with nothing after it
// is refused with this list.
const char* const kBlock =
    "expected `Bool`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RBrace`, `Return`, "
    "`Semi`, or `String`";
// The union of what may follow at the top level and inside a block. A token in neither, such as =,
// is refused here. A } at the top level is in the list, so it gets past this check and is then
// refused with kTop.
const char* const kAfterStmt =
    "expected `Bool`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RBrace`, `Return`, "
    "`Semi`, `String`, or end of file";
// kAfterStmt plus Else and ElseIf. An else block closes the chain, so an elif after it is refused
// with kAfterStmt instead.
const char* const kAfterIf =
    "expected `Bool`, `Else`, `ElseIf`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, "
    "`RBrace`, `Return`, `Semi`, `String`, or end of file";
// This also applies after a comma, and it holds no closing bracket, which is why [1, 2,] and f(1,)
// are refused.
const char* const kExprStart =
    "expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, or `String`";
// RBracket is added to kExprStart because a list may be empty; kAfterCallParen adds RParen for a
// call without arguments.
const char* const kAfterLBracket =
    "expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RBracket`, or `String`";
const char* const kAfterCallParen =
    "expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RParen`, or `String`";
// Assign is possible after an identifier that begins a statement or follows return. Within an
// expression kIdentElsewhere applies, so x = y = 1; fails at the second =.
const char* const kIdentStmt =
    "expected `Assign`, `Equals`, `LParen`, `Minus`, `Percent`, `Plus`, `Semi`, `Slash`, or `Star`";
const char* const kIdentElsewhere =
    "expected `Comma`, `Equals`, `LBrace`, `LParen`, `Minus`, `Percent`, `Plus`, `RBrace`, `RBracket`, `RParen`, "
    "`Semi`, `Slash`, or `Star`";
// kIdentElsewhere without LParen: a call needs an identifier before its parenthesis, so f(1)(2);
// is refused at the second one. Closers of different constructs are listed together, as this check
// does not depend on what encloses the operand.
const char* const kOperand =
    "expected `Comma`, `Equals`, `LBrace`, `Minus`, `Percent`, `Plus`, `RBrace`, `RBracket`, `RParen`, `Semi`, "
    "`Slash`, or `Star`";
// This list comes from the second check, made by the construct around the operand. In x = 1 } the
// } is in kOperand and passes, then the statement finds no ; and reports this list. kIfCond,
// kParen, kItem and kDictValue do the same for their constructs.
const char* const kStmtExpr = "expected `Equals`, `Minus`, `Percent`, `Plus`, `Semi`, `Slash`, or `Star`";
const char* const kIfCond = "expected `Equals`, `LBrace`, `Minus`, `Percent`, `Plus`, `Slash`, or `Star`";
const char* const kParen = "expected `Equals`, `Minus`, `Percent`, `Plus`, `RParen`, `Slash`, or `Star`";
// List items and call arguments share this list, hence both closers. After [1, 2 a ) gets past it
// and is refused with the shorter `Comma` or `RBracket`.
const char* const kItem =
    "expected `Comma`, `Equals`, `Minus`, `Percent`, `Plus`, `RBracket`, `RParen`, `Slash`, or `Star`";
const char* const kDictValue =
    "expected `Comma`, `Equals`, `Minus`, `Percent`, `Plus`, `RBrace`, `Slash`, or `Star`";

std::expected<Program, SyntaxError> parse_text(const std::string& text) {
  // The lexer ends with this call, and for a literal argument the string behind text ends with the
  // calling statement, so the result must not depend on either.
  Lexer lx(text);
  return parse(lx);
}

// "None" at the end of input, else the found token with its span.
std::string found_text(const SyntaxError& e) {
  // An absent token means that the token stream ended. That also happens where the lexer meets a
  // character it has no rule for, such as the ! in x = 1 != 2;.
  if (!e.found) return "None";
  return token_span_text(e.found->first, e.found->second);
}

struct ErrorCase {
  const char* text;
  const char* found;
  const char* message;
};

TEST(ParserErrors, EveryRefusalNamesExactlyTheExpectedTokens) {
  const ErrorCase cases[] = {
      // Start of text and top level after a complete statement.
      {"}", "(RBrace, Span { lo: 0, hi: 1, line: 1 })", kTop},
      {"else { }", "(Else, Span { lo: 0, hi: 4, line: 1 })", kTop},
      {"x = 1; }", "(RBrace, Span { lo: 7, hi: 8, line: 1 })", kTop},
      {"if a { } else { } }", "(RBrace, Span { lo: 18, hi: 19, line: 1 })", kTop},
      // Inside a block.
      {"if a {", "None", kBlock},
      {"if a { x = 1;", "None", kBlock},
      {"if a { ]", "(RBracket, Span { lo: 7, hi: 8, line: 1 })", kBlock},
      // After a complete statement, an empty `;` or an else block.
      {"x = 1; =", "(Assign, Span { lo: 7, hi: 8, line: 1 })", kAfterStmt},
      {"; )", "(RParen, Span { lo: 2, hi: 3, line: 1 })", kAfterStmt},
      {"if a { } else { } elif b { }", "(ElseIf, Span { lo: 18, hi: 22, line: 1 })", kAfterStmt},
      {"if a { x = 1; :", "(Colon, Span { lo: 14, hi: 15, line: 1 })", kAfterStmt},
      // After the `}` of an if or elif block.
      {"if a { } =", "(Assign, Span { lo: 9, hi: 10, line: 1 })", kAfterIf},
      {"if a { } elif b { } ,", "(Comma, Span { lo: 20, hi: 21, line: 1 })", kAfterIf},
      // Where an expression must begin.
      {"return;", "(Semi, Span { lo: 6, hi: 7, line: 1 })", kExprStart},
      {"if ;", "(Semi, Span { lo: 3, hi: 4, line: 1 })", kExprStart},
      {"if {", "None", "expected `RBrace` or `String`"},
      {"if a { } elif ;", "(Semi, Span { lo: 14, hi: 15, line: 1 })", kExprStart},
      {"x = ;", "(Semi, Span { lo: 4, hi: 5, line: 1 })", kExprStart},
      {"(", "None", kExprStart},
      {"1 + ]", "(RBracket, Span { lo: 4, hi: 5, line: 1 })", kExprStart},
      {"{\"a\": }", "(RBrace, Span { lo: 6, hi: 7, line: 1 })", kExprStart},
      {"[1, 2,]", "(RBracket, Span { lo: 6, hi: 7, line: 1 })", kExprStart},
      {"f(1,)", "(RParen, Span { lo: 4, hi: 5, line: 1 })", kExprStart},
      // After `[` and after the `(` of a call.
      {"[;", "(Semi, Span { lo: 1, hi: 2, line: 1 })", kAfterLBracket},
      {"f(;", "(Semi, Span { lo: 2, hi: 3, line: 1 })", kAfterCallParen},
      // Dictionaries.
      {"{ x = 1; }", "(Ident(\"x\"), Span { lo: 2, hi: 3, line: 1 })", "expected `RBrace` or `String`"},
      {"{\"a\" 1}", "(Number(1.0), Span { lo: 5, hi: 6, line: 1 })", "expected `Colon`"},
      {"{\"a\": 1,}", "(RBrace, Span { lo: 8, hi: 9, line: 1 })", "expected `String`"},
      // A leading minus and else.
      {"x = -y;", "(Ident(\"y\"), Span { lo: 5, hi: 6, line: 1 })", "expected `Number`"},
      {"x = --1;", "(Minus, Span { lo: 5, hi: 6, line: 1 })", "expected `Number`"},
      {"if a { } else if b { }", "(If, Span { lo: 14, hi: 16, line: 1 })", "expected `LBrace`"},
      // After identifiers.
      {"y", "None", kIdentStmt},
      {"return y [", "(LBracket, Span { lo: 9, hi: 10, line: 1 })", kIdentStmt},
      {"x = y", "None", kIdentElsewhere},
      {"if x = 1 { }", "(Assign, Span { lo: 5, hi: 6, line: 1 })", kIdentElsewhere},
      {"x = y = 1;", "(Assign, Span { lo: 6, hi: 7, line: 1 })", kIdentElsewhere},
      // After any other complete operand.
      {"x = 5", "None", kOperand},
      {"f(1)(2);", "(LParen, Span { lo: 4, hi: 5, line: 1 })", kOperand},
      {"x = 1 != 2;", "None", kOperand},
      {"\"s\" \"t\"", "(String(\"t\"), Span { lo: 4, hi: 7, line: 1 })", kOperand},
      // The enclosing construct checks the token the operand ended on.
      {"x = 1 }", "(RBrace, Span { lo: 6, hi: 7, line: 1 })", kStmtExpr},
      {"[1] ,", "(Comma, Span { lo: 4, hi: 5, line: 1 })", kStmtExpr},
      {"if 1 ;", "(Semi, Span { lo: 5, hi: 6, line: 1 })", kIfCond},
      {"if a ]", "(RBracket, Span { lo: 5, hi: 6, line: 1 })", kIfCond},
      {"(1 ;", "(Semi, Span { lo: 3, hi: 4, line: 1 })", kParen},
      {"[1 ;", "(Semi, Span { lo: 3, hi: 4, line: 1 })", kItem},
      {"f(1 }", "(RBrace, Span { lo: 4, hi: 5, line: 1 })", kItem},
      {"[1, 2)", "(RParen, Span { lo: 5, hi: 6, line: 1 })", "expected `Comma` or `RBracket`"},
      {"f(1]", "(RBracket, Span { lo: 3, hi: 4, line: 1 })", "expected `Comma` or `RParen`"},
      {"{\"a\": 1 ;", "(Semi, Span { lo: 8, hi: 9, line: 1 })", kDictValue},
  };
  for (const auto& c : cases) {
    auto r = parse_text(c.text);
    // error() may be read just when no value is held, so an accepted text has to end the test
    // here.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(found_text(r.error()), c.found) << c.text;
  }
}

TEST(ParserErrors, LineOfTheFoundTokenFollowsTheLexer) {
  // Two line feeds count before the }: the one after x = 1; and the one after the comment. The one
  // inside the string does not, so the line is 3 and not 4.
  auto r = parse_text("x = 1;\n# note\ny = \"a\nb\" }");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(found_text(r.error()), "(RBrace, Span { lo: 24, hi: 25, line: 3 })");
  EXPECT_EQ(r.error().message, kStmtExpr);
}

TEST(ParserErrors, StopsReadingAtTheRefusedToken) {
  // The parser pulls one token at a time and none after the one it refuses.
  const std::string text = "x = 1 } y z";
  // The lexer is made here and not in parse_text so that it can be read further after the refusal.
  Lexer lx(text);
  auto r = parse(lx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(found_text(r.error()), "(RBrace, Span { lo: 6, hi: 7, line: 1 })");
  // Had the parser fetched one token more, y would be gone and z would come next.
  auto next = lx.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(token_span_text(next->first, next->second), "(Ident(\"y\"), Span { lo: 8, hi: 9, line: 1 })");
}

TEST(ParserErrors, TextOfTheSyntaxErrorAndOfItsQueryError) {
  auto r = parse_text("x = 1 }");
  ASSERT_FALSE(r.has_value());
  const std::string text = syntax_error_text(r.error());
  EXPECT_EQ(text, std::string("(Some((RBrace, Span { lo: 6, hi: 7, line: 1 })), \"") + kStmtExpr + "\")");
  // Quoting happens twice: the syntax error puts quotes around its message, and the query error
  // then quotes that whole text, so the inner quotes gain a backslash.
  const QueryError qe = QueryError::make(QueryErrorKind::ParsingError, text);
  EXPECT_EQ(qe.fmt_display(), std::string("ParsingError(\"(Some((RBrace, Span { lo: 6, hi: 7, line: 1 })), \\\"") +
                                  kStmtExpr + "\\\")\")");

  auto end = parse_text("y");
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(syntax_error_text(end.error()), std::string("(None, \"") + kIdentStmt + "\")");

  // The first string contains an escaped quote and covers bytes 0 to 6, so the second one begins
  // at 7. Its tab is a raw byte in the text and shows as \t in the message.
  auto str = parse_text("\"a\\\"b\" \"c\td\"");
  ASSERT_FALSE(str.has_value());
  EXPECT_EQ(syntax_error_text(str.error()),
            std::string("(Some((String(\"c\\td\"), Span { lo: 7, hi: 12, line: 1 })), \"") + kOperand + "\")");
}

TEST(ParserMessages, ListsJoinAsWritten) {
  // End of file counts as an item but carries no backquotes. Two items are joined by a bare "or";
  // three or more take commas, with one before the "or" as well.
  EXPECT_EQ(expected_message({"Colon"}, false), "expected `Colon`");
  EXPECT_EQ(expected_message({}, true), "expected end of file");
  EXPECT_EQ(expected_message({"Comma", "RBrace"}, false), "expected `Comma` or `RBrace`");
  EXPECT_EQ(expected_message({"Semi"}, true), "expected `Semi` or end of file");
  EXPECT_EQ(expected_message({"A", "B", "C"}, false), "expected `A`, `B`, or `C`");
  EXPECT_EQ(expected_message({"A", "B"}, true), "expected `A`, `B`, or end of file");
}

TEST(ParserErrors, RandomTokenSoupOnlyEverGivesTheListedMessages) {
  // Any text ends in a tree or in one of the refusals of the table above;
  // "expected end of file", "expected `Semi`" and "expected `Comma` or
  // `RBrace`" belong to states entered only with an acceptable token.
  const std::set<std::string> allowed = {
      kTop, kBlock, kAfterStmt, kAfterIf, kExprStart, kAfterLBracket, kAfterCallParen,
      "expected `RBrace` or `String`", "expected `Colon`", "expected `String`", "expected `Number`",
      "expected `LBrace`", kIdentStmt, kIdentElsewhere, kOperand, kStmtExpr, kIfCond, kParen, kItem,
      "expected `Comma` or `RBracket`", "expected `Comma` or `RParen`", kDictValue,
  };
  // These are spellings the lexer has rules for, so a generated text is not cut short by an
  // unknown character.
  const char* const fragments[] = {"x", "f", "if", "elif", "else", "return", "true", "1", "\"s\"", "+", "-", "*",
                                "/", "%", "==", "=", "(", ")", "[", "]", "{", "}", ",", ":", ";", " ", "\n"};
  // The seed is fixed and the output of mt19937 is set by the standard, so a failing text turns up
  // again on the next run.
  std::mt19937 rng(12345);
  std::set<std::string> seen;
  int accepted = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string text;
    // Gives 1 to 12 fragments per text.
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      text += fragments[rng() % std::size(fragments)];
      // The space keeps neighbours apart: two = fragments stay two Assign tokens and do not merge
      // into ==, and if followed by x does not become the name ifx.
      text += " ";
    }
    auto r = parse_text(text);
    if (r) {
      ++accepted;
      continue;
    }
    ASSERT_TRUE(allowed.count(r.error().message)) << text << " -> " << r.error().message;
    seen.insert(r.error().message);
  }
  // Without this check a parser that refused all of the texts could still pass.
  EXPECT_GT(accepted, 0);
  // The soup reaches most rows; a broken automaton would show a stray one.
  EXPECT_GE(seen.size(), 15u);
}

std::string statements_text(const Program& p) {
  std::string out;
  // Trees are joined by single spaces in source order. A lone ; adds no statement, so ";;;" gives
  // an empty string.
  for (const auto& s : p.statements) {
    if (!out.empty()) out += " ";
    out += debug_tree(*s);
  }
  return out;
}

struct TreeCase {
  const char* text;
  const char* tree;
};

TEST(ParserTrees, BuildsTheTreesOfTheGrammar) {
  // == stands on the same level as arithmetic, so a == b + 1 is (a == b) + 1. A minus where an
  // operand must begin is folded into the number, while after an operand it subtracts: a -1 is a
  // Sub of 1. A repeated key keeps its last value: b goes from 1 to 3 to 6. An else becomes a
  // branch whose condition is true. The ~ ends the token stream, so y = 2 leaves no statement.
  const TreeCase cases[] = {
      {"", ""},
      {"  # only a comment\n\t\r\n", ""},
      {";;;", ""},
      {"1 + 2 * 3;", "Mul(Add(Number(1.0), Number(2.0)), Number(3.0))"},
      {"(1 + 2) * 3;", "Mul(Add(Number(1.0), Number(2.0)), Number(3.0))"},
      {"1 + (2 * 3);", "Add(Number(1.0), Mul(Number(2.0), Number(3.0)))"},
      {"a == b + 1;", "Add(Equal(Var(a), Var(b)), Number(1.0))"},
      {"a == b == c;", "Equal(Equal(Var(a), Var(b)), Var(c))"},
      {"a - b / c % d;", "Mod(Div(Sub(Var(a), Var(b)), Var(c)), Var(d))"},
      {"x = -5;", "Assign(x, Number(-5.0))"},
      {"x = - 5;", "Assign(x, Number(-5.0))"},
      {"x = -0;", "Assign(x, Number(-0.0))"},
      {"a - -1;", "Sub(Var(a), Number(-1.0))"},
      {"a -1;", "Sub(Var(a), Number(1.0))"},
      {";return x = 1;", "Return(Assign(x, Number(1.0)))"},
      {"return a;", "Return(Var(a))"},
      {"{};", "Dict{}"},
      {"[];", "List[]"},
      {"{\"a\": 1, \"a\": 2};", "Dict{\"a\": Number(2.0)}"},
      {"{\"b\": 1, \"a\": 2, \"b\": 3, \"c\": 4, \"a\": 5, \"b\": 6};",
       "Dict{\"a\": Number(5.0), \"b\": Number(6.0), \"c\": Number(4.0)}"},
      // Keys order by unsigned bytes: "z" (7A) before "é" (C3 A9).
      {"{\"\xc3\xa9\": 1, \"z\": 2};", "Dict{\"z\": Number(2.0), \"\xc3\xa9\": Number(1.0)}"},
      {"{\"b\": [1, true], \"a\": {\"c\": \"d\"}};",
       "Dict{\"a\": Dict{\"c\": String(\"d\")}, \"b\": List[Number(1.0), Bool(true)]}"},
      {"f();", "Call(f, List[])"},
      {"f(a, [b], g(1));", "Call(f, List[Var(a), List[Var(b)], Call(g, List[Number(1.0)])])"},
      {"x = False; y = True;", "Assign(x, Bool(false)) Assign(y, Bool(true))"},
      {"if a { } elif b { x = 1; } else { }",
       "If[Var(a) {}; Var(b) {Assign(x, Number(1.0))}; Bool(true) {}]"},
      {"if (a) { }", "If[Var(a) {}]"},
      {"if a == 1 { b; c; } d;", "If[Equal(Var(a), Number(1.0)) {Var(b) Var(c)}] Var(d)"},
      {"if a { if b { } else { c; } }", "If[Var(a) {If[Var(b) {}; Bool(true) {Var(c)}]}]"},
      {"x = 1; ~ y = 2;", "Assign(x, Number(1.0))"},
      {"s = \"a\\\"b\";", "Assign(s, String(\"a\\\"b\"))"},
  };
  for (const auto& c : cases) {
    auto r = parse_text(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(statements_text(*r), c.tree) << c.text;
  }
}

TEST(ParserTrees, SpansRunOverTheRightHandSide) {
  //          0         1         2         3
  //          0123456789012345678901234567890123456789
  auto r = parse_text("x = f(a) + 1;\nif a { } else { b; }");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->statements.size(), 2u);
  // The references taken from here on point into the tree held by r, so r has to outlive them.
  const Expr& assign = *r->statements[0];
  // Spans are half open: hi is 12, the offset of the semicolon, which itself stays outside.
  EXPECT_EQ(assign.span, (Span{0, 12, 1}));
  const Expr& add = *std::get<Assignment>(assign.kind).value;
  EXPECT_EQ(add.span, (Span{4, 12, 1}));
  const Expr& call = *std::get<Add>(add.kind).left;
  EXPECT_EQ(call.span, (Span{4, 8, 1}));
  // A node passed on as is keeps its span: the ListLit of the arguments
  // spans only the argument, not the parentheses.
  EXPECT_EQ(std::get<Call>(call.kind).args->span, (Span{6, 7, 1}));
  EXPECT_EQ(std::get<Add>(add.kind).right->span, (Span{11, 12, 1}));

  // The chain starts at its condition (the `if` keyword is outside), and
  // the else branch's synthetic condition spans the whole chain.
  const Expr& chain = *r->statements[1];
  EXPECT_EQ(chain.span, (Span{17, 34, 2}));
  const auto& branches = std::get<IfChain>(chain.kind).branches;
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0].condition->span, (Span{17, 18, 2}));
  EXPECT_EQ(branches[1].condition->span, chain.span);
}

TEST(ParserTrees, GroupingLeavesBracketsOutOfTheSpans) {
  //                   0123456789012
  auto r = parse_text("(1 + 2) * [3];");
  ASSERT_TRUE(r.has_value());
  const Expr& mul = *r->statements[0];
  // The span of an operator runs from the lo of its left operand to the hi of its right one. The
  // sum gives 1 and the list gives 12, so the ( at 0 and the ] at 12 are not covered.
  EXPECT_EQ(mul.span, (Span{1, 12, 1}));
  EXPECT_EQ(std::get<Mul>(mul.kind).left->span, (Span{1, 6, 1}));
  EXPECT_EQ(std::get<Mul>(mul.kind).right->span, (Span{11, 12, 1}));
}

TEST(ParserDepth, DeepNestingParsesAndFreesWithoutRecursion) {
  // Deep enough that building or freeing the tree with one native call per level could overflow
  // the stack.
  const std::size_t n = 100000;
  std::string chain = "x = 1";
  for (std::size_t i = 0; i < n; ++i) chain += " + 1";
  chain += ";";
  auto a = parse_text(chain);
  ASSERT_TRUE(a.has_value());
  // Walk down the left spine: the tree really is n levels deep.
  const Expr* e = std::get<Assignment>(a->statements[0]->kind).value;
  std::size_t depth = 0;
  // get_if gives null at the innermost left operand, the first 1, and that ends the walk.
  while (auto* add = std::get_if<Add>(&e->kind)) {
    e = add->left;
    ++depth;
  }
  EXPECT_EQ(depth, n);

  // Parentheses build no node, so the result is a single number however deep the nesting, and the
  // load falls on what the parser keeps for open parentheses.
  const std::string parens = std::string(n, '(') + "1" + std::string(n, ')') + ";";
  auto b = parse_text(parens);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(debug_tree(*b->statements[0]), "Number(1.0)");

  std::string lists = "x = ";
  for (std::size_t i = 0; i < n; ++i) lists += "[";
  lists += "1";
  for (std::size_t i = 0; i < n; ++i) lists += "]";
  lists += ";";
  // The parsed program is a temporary, so the nested lists are freed as well as built within this
  // statement.
  ASSERT_TRUE(parse_text(lists).has_value());

  // A refusal deep inside discards the partial tree from explicit stacks.
  auto c = parse_text(std::string(n, '[') + "{\"k\": f(" + std::string(n, '(') + "1 +");
  ASSERT_FALSE(c.has_value());
  // The text ends after "1 +", where an operand is due, so the message is the one for the start of
  // an expression and there is no found token. At that point 100000 lists, a dictionary, a call
  // and 100000 parentheses are still open.
  EXPECT_EQ(c.error().message, kExprStart);
  EXPECT_FALSE(c.error().found.has_value());
}

}  // namespace
}  // namespace tm_query
