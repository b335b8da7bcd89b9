#pragma once
// Builds update contents by hand for the tests: the well-formed fields through the update
// layout's writers, and the bytes and folder lengths that a test breaks on purpose as they are.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "patch/UpdateLayout.h"

namespace zav::test {

class ContentBuilder {
public:
    ContentBuilder& Header(const std::string& name, const std::string& from, uint32_t fromCrc, const std::string& to,
                           uint32_t toCrc) {
        AppendHeader(TUpdateHeader{name, from, fromCrc, to, toCrc}, bytes);
        return *this;
    }
    ContentBuilder& Bytes(std::initializer_list<int> list) {
        for (int b : list) bytes += static_cast<char>(b);
        return *this;
    }
    ContentBuilder& Text(const std::string& text) {
        bytes += text;
        return *this;
    }
    ContentBuilder& Literal(const std::string& data) {
        AppendLiteralCommand(static_cast<uint32_t>(data.size()), bytes);
        bytes += data;
        return *this;
    }
    ContentBuilder& OldCopy(uint32_t position, uint32_t length) {
        AppendCopyCommand(CommandKind::OldCopy, length, position, bytes);
        return *this;
    }
    ContentBuilder& NewCopy(uint32_t distance, uint32_t length) {
        AppendCopyCommand(CommandKind::NewCopy, length, distance, bytes);
        return *this;
    }
    ContentBuilder& End() {
        AppendEndCommand(bytes);
        return *this;
    }
    // Written by hand, not by AppendFolderStart: tests also give texts longer than the layout
    // allows, to see the patch program refuse them.
    ContentBuilder& Folder(const std::string& text) {
        auto n = static_cast<uint16_t>(text.size());
        bytes += static_cast<char>(n & 0xFF);
        bytes += static_cast<char>(n >> 8);
        bytes += text;
        return *this;
    }
    ContentBuilder& FolderLength(int16_t n) {
        bytes += static_cast<char>(static_cast<uint16_t>(n) & 0xFF);
        bytes += static_cast<char>(static_cast<uint16_t>(n) >> 8);
        return *this;
    }
    ContentBuilder& Entry(const TArchiveEntry& entry, const std::string& data = {}) {
        AppendEntry(entry, bytes);
        bytes += data;
        return *this;
    }
    ContentBuilder& File(const std::string& name, const std::string& data, uint8_t attributes = 0x20,
                         uint16_t date = 0x5A21, uint16_t time = 0x6000) {
        TArchiveEntry e;
        e.SetName(name);
        e.attributes = attributes;
        e.date = date;
        e.time = time;
        e.size = static_cast<int32_t>(data.size());
        return Entry(e, data);
    }
    ContentBuilder& EndFolder() {
        AppendEndOfFolder(bytes);
        return *this;
    }
    ContentBuilder& EndArchive() {
        AppendEndOfArchive(bytes);
        return *this;
    }

    std::string bytes;
};

}  // namespace zav::test
