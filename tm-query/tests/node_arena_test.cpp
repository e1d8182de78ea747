#include "tm_query/node_arena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tm_query/lexer.hpp"
#include "tm_query/parser.hpp"

namespace tm_query {
namespace {

struct Piece {
  unsigned char* p;
  std::size_t n;
  unsigned char fill;
};

// Fills every piece with its own byte and checks them all afterwards: any
// overlap between pieces (or with a block header) shows as a wrong byte.
// `seen`, when given, collects every piece's address.
void fill_and_check(NodeArena& a, const std::vector<std::pair<std::size_t, std::size_t>>& requests,
                    std::set<void*>* seen = nullptr) {
  std::vector<Piece> pieces;
  unsigned char fill = 1;
  for (auto [bytes, align] : requests) {
    auto* p = static_cast<unsigned char*>(a.take(bytes, align));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << bytes << " " << align;
    std::memset(p, fill, bytes);
    pieces.push_back({p, bytes, fill});
    if (seen) seen->insert(p);
    fill = static_cast<unsigned char>(fill % 250 + 1);
  }
  for (const auto& pc : pieces)
    for (std::size_t i = 0; i < pc.n; ++i) ASSERT_EQ(pc.p[i], pc.fill) << "piece of " << pc.n << " at " << i;
}

TEST(NodeArena, PiecesAreAlignedAndNeverOverlap) {
  // Small pieces across several standard blocks, odd sizes between
  // aligned ones, pieces that just fit or just miss a block's end, and
  // requests large enough for a block of their own in between.
  std::vector<std::pair<std::size_t, std::size_t>> requests;
  for (int i = 0; i < 5000; ++i) requests.push_back({static_cast<std::size_t>(1 + i % 23), i % 3 == 0 ? 8u : 1u});
  requests.push_back({NodeArena::kBlockSize / 4, 16});
  requests.push_back({3, 1});
  requests.push_back({NodeArena::kBlockSize * 3, 8});
  requests.push_back({NodeArena::kBlockSize - 64, 8});
  for (int i = 0; i < 300; ++i) requests.push_back({static_cast<std::size_t>(64 + i), 16});
  NodeArena a;
  fill_and_check(a, requests);
}

TEST(NodeArena, ContainersGrowInIt) {
  NodeArena a;
  std::pmr::vector<int> v(&a);
  for (int i = 0; i < 100000; ++i) v.push_back(i);  // outgrows a standard block
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(v[static_cast<std::size_t>(i)], i);
}

TEST(NodeArena, BlocksGoBackOnTheThreadThatFreesThem) {
  // Arenas made on one thread and freed on another, then new arenas on
  // both threads: blocks cached by one thread are reused there only, and
  // the sanitizers see every block freed exactly once at thread end.
  std::vector<std::unique_ptr<NodeArena>> made;
  std::set<void*> pieces;  // every piece of the arenas made here
  for (int i = 0; i < 4; ++i) {
    auto a = std::make_unique<NodeArena>();
    fill_and_check(*a, std::vector<std::pair<std::size_t, std::size_t>>(3000, {100, 8}), &pieces);
    made.push_back(std::move(a));
  }
  void* reused = nullptr;
  void* reused_again = nullptr;
  std::thread t([&] {
    made.clear();
    NodeArena again;
    reused = again.take(100, 8);
    fill_and_check(again, std::vector<std::pair<std::size_t, std::size_t>>(3000, {100, 8}));
    {
      // A block given back on this thread is the next one this thread takes.
      NodeArena once;
      reused_again = once.take(100, 8);
    }
    NodeArena twice;
    EXPECT_EQ(twice.take(100, 8), reused_again);
  });
  t.join();
  // The freeing thread's next arena starts in a block the freed ones gave back
  // (the first piece of a block lies where it lay before: same size and alignment).
  EXPECT_EQ(pieces.count(reused), 1u);
  NodeArena here;
  fill_and_check(here, std::vector<std::pair<std::size_t, std::size_t>>(3000, {100, 8}));
}

TEST(NodeArena, ATreeOutlivesItsTextAndMovesToAnotherThread) {
  std::expected<Program, SyntaxError> program;
  {
    std::string text = "x = {\"a long key of many letters\": [\"and a long text value\", some_long_variable_name]};";
    Lexer lx(text);
    program = parse(lx);
    text.assign(text.size(), '#');  // the tree must not read the text any more
  }
  ASSERT_TRUE(program.has_value());
  std::string tree;
  std::thread t([&] {
    Program p = std::move(*program);
    tree = debug_tree(*p.statements[0]);
  });
  t.join();
  EXPECT_EQ(tree,
            "Assign(x, Dict{\"a long key of many letters\": List[String(\"and a long text value\"), "
            "Var(some_long_variable_name)]})");
}

}  // namespace
}  // namespace tm_query
