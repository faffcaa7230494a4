#include <algorithm>

#include "sim/SimImpl.h"

namespace sim {

void Flash::Configure(const ControllerConfig& config) {
    m_main.base = config.mainFlashBase;
    m_main.page = std::max<uint32_t>(config.mainPageSize, 1);
    m_main.bytes.assign(config.mainFlashSize, 0xFF);
    m_module.base = wire::kModuleFlashBit;
    m_module.page = std::max<uint32_t>(config.modulePageSize, 1);
    m_module.bytes.assign(config.moduleFlashSize, 0xFF);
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
    const uint32_t from = (address - region->base) / region->page * region->page;
    const uint64_t end = uint64_t{address - region->base} + length;
    const uint64_t to = std::min<uint64_t>((end + region->page - 1) / region->page * region->page,
                                           region->bytes.size());
    std::vector<std::pair<uint32_t, uint8_t>> kept;
    for (uint32_t cell : m_stuck) {
        if (cell >= region->base + from && uint64_t{cell} < region->base + to)
            kept.emplace_back(cell, region->bytes[cell - region->base]);
    }
    std::fill(region->bytes.begin() + from, region->bytes.begin() + static_cast<ptrdiff_t>(to),
              0xFF);
    for (const auto& [cell, value] : kept) region->bytes[cell - region->base] = value;
    return true;
}

std::vector<uint8_t> Flash::Read(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> out(length, 0xFF);
    for (uint32_t i = 0; i < length; ++i) {
        if (const Region* region = Find(address + i, 1))
            out[i] = region->bytes[address + i - region->base];
    }
    return out;
}

void Flash::Store(uint32_t address, const uint8_t* bytes, uint32_t length) {
    if (Region* region = Find(address, length)) {
        std::copy(bytes, bytes + length, region->bytes.begin() + (address - region->base));
        return;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (Region* region = Find(address + i, 1))
            region->bytes[address + i - region->base] = bytes[i];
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
