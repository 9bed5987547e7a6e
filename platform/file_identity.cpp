#include "platform/file_identity.h"

#include "platform/path.h"

#include <cstring>

namespace {

// The file's identity on its volume: the volume's 64-bit serial number and the 128-bit file
// id, which ReFS needs in full. Systems before Windows 8 lack the class; there the classic
// information, with its 32-bit serial number and 64-bit index, tells the same on NTFS.
bool identity_of(HANDLE handle, FILE_ID_INFO& identity) {
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &identity, sizeof identity)) {
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        return false;
    }
    std::memset(&identity, 0, sizeof identity);
    identity.VolumeSerialNumber = information.dwVolumeSerialNumber;
    const ULONGLONG index =
        (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    std::memcpy(identity.FileId.Identifier, &index, sizeof index);
    return true;
}

} // namespace

DWORD attributes_of(HANDLE entry) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return tag.FileAttributes;
}

bool opens_plain_directory(HANDLE entry) {
    return is_plain_directory(attributes_of(entry));
}

bool same_file(HANDLE first, HANDLE second) {
    FILE_ID_INFO one;
    FILE_ID_INFO other;
    return identity_of(first, one) && identity_of(second, other) &&
           one.VolumeSerialNumber == other.VolumeSerialNumber &&
           std::memcmp(one.FileId.Identifier, other.FileId.Identifier,
                       sizeof one.FileId.Identifier) == 0;
}
