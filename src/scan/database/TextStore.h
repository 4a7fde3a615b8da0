#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/HeapSettings.h"

namespace geminor {

// Texts copied into large blocks, one after another, for a structure that
// holds millions of short texts: a text costs its bytes and nothing else (no
// block header, no rounding, no string object). A text's address stays put
// until the store goes; a text given up is not reused but counted, so that
// the owner can copy the live ones into a fresh store once the dead ones
// outweigh them. Plain value, not thread-safe (but see share()).
class TextStore {
public:
    TextStore() = default;
    TextStore(TextStore&&) noexcept = default;
    TextStore& operator=(TextStore&&) noexcept = default;

    // The copy's address; never null, also for an empty text.
    const char* store(std::string_view text)
    {
        if (text.empty())
            return "";
        used_ += text.size();
        if (text.size() > blockSize / 8) {
            // A long text has a block of its own, so that it wastes no room.
            auto& block = blocks_.emplace_back(std::make_shared_for_overwrite<char[]>(text.size()));
            std::memcpy(block.get(), text.data(), text.size());
            return block.get();
        }
        if (text.size() > left_) {
            // A store of many megabytes takes large blocks, which can lie
            // in huge pages: filling it page by page would cost a fault
            // every few dozen texts.
            const auto size = used_ > largeBlocksFrom ? largeBlockSize : blockSize;
            next_ = blocks_.emplace_back(std::make_shared_for_overwrite<char[]>(size)).get();
            if (size == largeBlockSize)
                platform::adviseHugePages(next_, size);
            left_ = size;
        }
        char* copy = next_;
        std::memcpy(copy, text.data(), text.size());
        next_ += text.size();
        left_ -= text.size();
        return copy;
    }

    // The blocks of every text stored so far, shared: views of those texts
    // stay readable for as long as the result is held, whether the store
    // goes on, is compacted or goes. What is stored later is not touched by
    // a reader of the earlier texts, so the views need no lock.
    std::shared_ptr<const void> share() const
    {
        return std::make_shared<const std::vector<std::shared_ptr<char[]>>>(blocks_);
    }

    // Counts a text as dead.
    void release(std::size_t size) { dead_ += size; }

    // Whether the dead texts are worth a compaction: more than half of what
    // was stored, and a few blocks' worth.
    bool mostlyDead() const { return dead_ > 16 * blockSize && dead_ * 2 > used_; }

private:
    static constexpr std::size_t blockSize = 64 * 1024;
    // At most an eighth of the store is room not yet used.
    static constexpr std::size_t largeBlockSize = 4 * 1024 * 1024;
    static constexpr std::size_t largeBlocksFrom = 8 * largeBlockSize;

    std::vector<std::shared_ptr<char[]>> blocks_;  // shared with the views of share()
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t used_ = 0;
    std::size_t dead_ = 0;
};

}  // namespace geminor
