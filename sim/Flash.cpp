/*
 * Models the controller's main and module flash as two regions of blocks, where an empty block
 * stands for cells that all read 0xFF. Erase, Read, Store and Program take absolute addresses, ask
 * Find for the region and then work with offsets from its base. Stuck cells keep their value
 * through Erase and Program, while Store writes them like any other cell.
 */
#include <algorithm>

#include "sim/SimImpl.h"

namespace sim {

void Flash::Region::Reset(uint32_t bytes) {
    size = bytes;
    blocks.clear();
    // Rounds up so that a partial last block gets an entry; the sum is 64-bit so that a size near
    // 4 GiB does not wrap.
    blocks.resize((uint64_t{bytes} + kBlockBytes - 1) / kBlockBytes);
}

void Flash::Region::Set(uint32_t offset, uint8_t value) {
    std::vector<uint8_t>& block = blocks[offset / kBlockBytes];
    if (block.empty()) {
        // An absent block already reads as 0xFF, so no memory is spent on it.
        if (value == 0xFF) return;
        block.assign(kBlockBytes, 0xFF);
    }
    block[offset % kBlockBytes] = value;
}

// Erases from `from` up to but not including `to`. Blocks covered entirely are freed, others are
// filled in place.
void Flash::Region::EraseRange(uint32_t from, uint32_t to) {
    while (from < to) {
        const uint32_t blockEnd = (from / kBlockBytes + 1) * kBlockBytes;
        std::vector<uint8_t>& block = blocks[from / kBlockBytes];
        if (from % kBlockBytes == 0 && blockEnd <= to) {
            block.clear();
            block.shrink_to_fit();
        } else if (!block.empty()) {
            const uint32_t end = std::min(blockEnd, to);
            // With `end` on a block boundary, end % kBlockBytes would be 0; taking the last byte's
            // index plus one gives the full block length instead.
            std::fill(block.begin() + from % kBlockBytes,
                      block.begin() + (end - 1) % kBlockBytes + 1, 0xFF);
        }
        from = blockEnd;
    }
}

void Flash::Configure(const ControllerConfig& config) {
    m_main.base = config.mainFlashBase;
    // At least 1, because Erase divides by the page size.
    m_main.page = std::max<uint32_t>(config.mainPageSize, 1);
    m_main.Reset(config.mainFlashSize);
    m_module.base = wire::kModuleFlashBit;
    m_module.page = std::max<uint32_t>(config.modulePageSize, 1);
    m_module.Reset(config.moduleFlashSize);
}

Flash::Region* Flash::Find(uint32_t address, uint32_t length) {
    if (m_main.Contains(address, length)) return &m_main;
    if (m_module.Contains(address, length)) return &m_module;
    return nullptr;
}

const Flash::Region* Flash::Find(uint32_t address, uint32_t length) const {
    return const_cast<Flash*>(this)->Find(address, length);
}

bool Flash::Erase(uint32_t address, uint32_t length) {
    Region* region = Find(address, length);
    if (!region) return false;
    // Widens the range to whole pages: with 0x800-byte pages, offset 0x900 and length 0x800 erase
    // 0x800 up to 0x1800. The end is capped at the region's size, which need not be a multiple of
    // the page.
    const uint32_t from = (address - region->base) / region->page * region->page;
    const uint64_t end = uint64_t{address - region->base} + length;
    const uint32_t to = static_cast<uint32_t>(
        std::min<uint64_t>((end + region->page - 1) / region->page * region->page, region->size));
    // Stuck cells are saved before the erase and put back after it.
    std::vector<std::pair<uint32_t, uint8_t>> kept;
    for (uint32_t cell : m_stuck) {
        if (cell >= region->base + from && uint64_t{cell} < uint64_t{region->base} + to)
            kept.emplace_back(cell, region->Get(cell - region->base));
    }
    region->EraseRange(from, to);
    for (const auto& [cell, value] : kept) region->Set(cell - region->base, value);
    return true;
}

std::vector<uint8_t> Flash::Read(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> out(length, 0xFF);
    if (const Region* region = Find(address, length)) {
        for (uint32_t i = 0; i < length; ++i) out[i] = region->Get(address - region->base + i);
        return out;
    }
    // The range is not inside one region, so each byte is looked up alone; those outside both
    // regions stay 0xFF.
    for (uint32_t i = 0; i < length; ++i) {
        if (const Region* region = Find(address + i, 1))
            out[i] = region->Get(address + i - region->base);
    }
    return out;
}

void Flash::Store(uint32_t address, const uint8_t* bytes, uint32_t length) {
    if (Region* region = Find(address, length)) {
        for (uint32_t i = 0; i < length; ++i) region->Set(address - region->base + i, bytes[i]);
        return;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (Region* region = Find(address + i, 1))
            region->Set(address + i - region->base, bytes[i]);
    }
}

void Flash::Program(uint32_t address, const uint8_t* bytes, uint32_t length) {
    if (m_stuck.empty()) {
        Store(address, bytes, length);
        return;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (!IsStuck(address + i)) Store(address + i, bytes + i, 1);
    }
}

bool Flash::IsStuck(uint32_t address) const {
    return std::find(m_stuck.begin(), m_stuck.end(), address) != m_stuck.end();
}

}  // namespace sim
