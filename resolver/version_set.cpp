/*
 * A fixed-size bitset over candidate indices 0 to size()-1, packed into 64-bit words, with factory
 * functions to build sets, single-bit edits, queries and whole-set operations. Every operation
 * that fills words in bulk calls clear_tail afterwards, because count, empty, full, hash and
 * equality read whole words and would otherwise see stray bits. Sets are combined by value:
 * complement, intersect and unite each return a new set and leave their inputs untouched.
 */
#include "resolver/resolver.h"

#include <algorithm>

namespace tarnwick::resolver {

namespace {
constexpr std::size_t word_bits = 64;
// Rounds up to whole words: size 64 needs 1 word, size 65 needs 2, and size 0 needs none.
std::size_t words_for(std::size_t size) { return (size + word_bits - 1) / word_bits; }
}  // namespace

VersionSet::VersionSet(std::size_t size) : size_(size), words_(words_for(size), 0) {}

VersionSet VersionSet::none(std::size_t size) { return VersionSet(size); }

VersionSet VersionSet::all(std::size_t size) {
    VersionSet set(size);
    // Filling whole words also sets the bits past size(), so clear_tail must follow; for size 70
    // the second word keeps only its low 6 bits.
    for (auto& word : set.words_) word = ~std::uint64_t{0};
    set.clear_tail();
    return set;
}

VersionSet VersionSet::only(std::size_t size, std::size_t index) {
    VersionSet set(size);
    set.insert(index);
    return set;
}

VersionSet VersionSet::of(std::size_t size, const std::vector<std::size_t>& indices) {
    VersionSet set(size);
    for (std::size_t index : indices) set.insert(index);
    return set;
}

bool VersionSet::contains(std::size_t index) const {
    // An index at or past size() reads as absent rather than touching the words, so
    // contains(size()) is false.
    return index < size_ && (words_[index / word_bits] >> (index % word_bits)) & 1u;
}

void VersionSet::insert(std::size_t index) {
    // Out-of-range indices are ignored without error, so of() silently drops any index at or past
    // size.
    if (index < size_) words_[index / word_bits] |= std::uint64_t{1} << (index % word_bits);
}

void VersionSet::erase(std::size_t index) {
    if (index < size_) words_[index / word_bits] &= ~(std::uint64_t{1} << (index % word_bits));
}

bool VersionSet::empty() const {
    for (auto word : words_)
        if (word) return false;
    return true;
}

// This relies on the tail bits being zero; a size-0 set is both empty and full.
bool VersionSet::full() const { return count() == size_; }

std::size_t VersionSet::count() const {
    std::size_t total = 0;
    for (auto word : words_) total += static_cast<std::size_t>(__builtin_popcountll(word));
    return total;
}

// Returns the lowest member by counting trailing zeros in the first nonzero word; a second word of
// 0b100 gives 64 + 2 = 66, and an empty set gives size().
std::size_t VersionSet::first() const {
    for (std::size_t i = 0; i < words_.size(); ++i)
        if (words_[i]) return i * word_bits + static_cast<std::size_t>(__builtin_ctzll(words_[i]));
    return size_;
}

std::vector<std::size_t> VersionSet::indices() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < size_; ++i)
        if (contains(i)) out.push_back(i);
    return out;
}

// Bits past size() stay zero, so that equality, count and emptiness can look
// at whole words.
void VersionSet::clear_tail() {
    // For size 130, used is 2 and the last word is masked to 0b11; when size is a multiple of 64
    // the last word is fully used and nothing is cleared.
    std::size_t used = size_ % word_bits;
    if (used && !words_.empty()) words_.back() &= (std::uint64_t{1} << used) - 1;
}

VersionSet VersionSet::complement() const {
    VersionSet out(*this);
    for (auto& word : out.words_) word = ~word;
    out.clear_tail();
    return out;
}

// Sets of one package always share a size; a mismatch can only come from a
// provider that changed its candidate count, which the solver refuses before
// sets meet. The larger size is kept so that no index is lost.
VersionSet VersionSet::intersect(const VersionSet& other) const {
    VersionSet out(std::max(size_, other.size_));
    for (std::size_t i = 0; i < out.words_.size(); ++i) {
        std::uint64_t a = i < words_.size() ? words_[i] : 0;
        std::uint64_t b = i < other.words_.size() ? other.words_[i] : 0;
        out.words_[i] = a & b;
    }
    return out;
}

VersionSet VersionSet::unite(const VersionSet& other) const {
    VersionSet out(std::max(size_, other.size_));
    for (std::size_t i = 0; i < out.words_.size(); ++i) {
        std::uint64_t a = i < words_.size() ? words_[i] : 0;
        std::uint64_t b = i < other.words_.size() ? other.words_[i] : 0;
        out.words_[i] = a | b;
    }
    return out;
}

bool VersionSet::subset_of(const VersionSet& other) const {
    // Words of this set beyond the other's length are compared against zero, so any member there
    // makes the result false.
    for (std::size_t i = 0; i < words_.size(); ++i) {
        std::uint64_t b = i < other.words_.size() ? other.words_[i] : 0;
        if (words_[i] & ~b) return false;
    }
    return true;
}

bool VersionSet::disjoint(const VersionSet& other) const {
    // Only the words both sets have are compared; members beyond the shorter set cannot overlap.
    std::size_t n = std::min(words_.size(), other.words_.size());
    for (std::size_t i = 0; i < n; ++i)
        if (words_[i] & other.words_[i]) return false;
    return true;
}

std::size_t VersionSet::hash() const {
    // The size is mixed into the seed, so two empty sets of different sizes hash differently,
    // matching operator== which also compares sizes.
    std::uint64_t h = 1469598103934665603ull ^ size_;
    for (auto word : words_) h = (h ^ word) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

bool operator==(const VersionSet& a, const VersionSet& b) {
    return a.size_ == b.size_ && a.words_ == b.words_;
}

}  // namespace tarnwick::resolver
