#pragma once
// An output that appears at its path only when it is complete. The bytes go to a temporary
// file beside the output, created under a name of its own that no other file has and that the
// folder scan knows (tool/folder/temporary_names.h); commit()
// renames it onto the output in one step, so that an existing output is either left as it was
// or replaced whole. A temporary that is not committed is removed when its owner goes, and by
// the tool's handlers of SIGINT, SIGTERM and SIGHUP when the tool is stopped.
//
//   OutputFile file;
//   if (!file.create(output, error)) { ... }
//   write_everything_to(file.temporary());
//   if (!file.commit(error)) { ... }

#include <filesystem>
#include <string>

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the empty temporary in the folder of output. False with a one-line message when
    // output is a folder or its folder cannot be written.
    bool create(const std::filesystem::path& output, std::string& error);

    const std::filesystem::path& temporary() const { return temporary_; }

    // Moves the temporary onto the output, replacing a file there.
    bool commit(std::string& error);

  private:
    void remove_temporary();

    std::filesystem::path output_;
    std::filesystem::path temporary_;
    int slot_ = -1;
};
