// zk-mkimage: builds the boot image from a kernel ELF linked with
// --emit-relocs. See --help.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "elf_file.h"
#include "layout.h"
#include "pe_view.h"
#include "relocs.h"
#include "tool_option.h"

#ifndef ZK_VERSION
#define ZK_VERSION "unknown"
#endif
#ifndef ZK_MKIMAGE_PARTS
#error "ZK_MKIMAGE_PARTS must name the image parts object"
#endif

namespace {

using mkimage::error;

const char usage[] =
    "usage: zk-mkimage --kernel ELF --output IMAGE\n"
    "\n"
    "Builds the boot image from ELF, a kernel linked at 0xffffffff81000000 with\n"
    "load address 0x1000000 and --emit-relocs: extracts its relocation lists,\n"
    "compresses it with xz, links the protected-mode part around the payload and\n"
    "lays out the image file. The kernel's loaded sections must keep their\n"
    "relocation sections (link with --emit-relocs, do not strip), of the types\n"
    "R_X86_64_64, R_X86_64_32, R_X86_64_32S, R_X86_64_PC32 and R_X86_64_PLT32.\n"
    "\n"
    "  --kernel ELF         the kernel to carry\n"
    "  --output IMAGE       the image file to write\n"
    "  --setup ELF          the real-mode setup to lay into the setup sectors: its\n"
    "                       link (64-bit ELF) with the binary beside it (.bin in\n"
    "                       place of .elf); default: the one built with the tool\n"
    "  --payload-data FILE  for testing only: carry FILE as the decompressed\n"
    "                       payload as it is, instead of --kernel (no ELF checks,\n"
    "                       no relocation lists appended)\n"
    "  --help               show this text\n"
    "  --version            show the version\n"
    "\n"
    "Options take their value as the next argument or after '=' (--kernel=ELF).\n"
    "Exit status: 0 when the image was written, 1 for a usage error or a kernel\n"
    "the image cannot carry (the message names the cause); no partial image is\n"
    "left behind.\n";

// Loads a whole file into memory. An empty file yields an empty vector and no error; only a failed
// open or a read error throws.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw error("cannot open " + path + ": " + std::strerror(errno));
    // The extra parentheses around the first iterator matter: without them the line would declare
    // a function instead of a vector.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) throw error("cannot read " + path);
    return bytes;
}

// Replaces or creates the file at path. A failure can leave a truncated file behind, so a caller
// that cares must remove it, as build() does for the image.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw error("cannot create " + path + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // Closing before the test flushes the buffered bytes, so a disk that fills up at the last
    // moment is still reported.
    out.close();
    if (!out) throw error("cannot write " + path);
}

// Runs a program without a shell; its standard output goes to stdout_path
// when given. Fails unless it exits with 0.
void run(const std::vector<std::string> &argv, const std::string &stdout_path = "") {
    // The child only redirects its output and replaces itself with the program; the parent waits
    // and turns any outcome but exit code 0 into an exception.
    pid_t pid = fork();
    if (pid < 0) throw error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        if (!stdout_path.empty()) {
            int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit ends the child without running the destructors and stdio flushes it inherited.
            // A normal exit could write the parent's pending output twice.
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            close(fd);
        }
        // execvp takes pointers to mutable characters but does not change them, so the const_cast
        // is harmless. The pointers refer to the strings in argv, which must stay alive until the
        // call.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // Returns only on failure. A name without a slash is looked up in PATH.
        execvp(args[0], args.data());
        std::fprintf(stderr, "zk-mkimage: cannot run %s: %s\n", args[0], std::strerror(errno));
        // The message above has already named the cause; the parent then adds "failed with exit
        // code 127".
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child is still running, so EINTR means waiting
    // again.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw error(std::string("waitpid: ") + std::strerror(errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw error(argv[0] + " failed" +
                    (WIFEXITED(status) ? " with exit code " + std::to_string(WEXITSTATUS(status))
                                       : std::string(" (killed)")));
}

// Owns a temporary directory for the length of a build. Its destructor also runs when an exception
// leaves build(), so intermediate files go away on failure too. Every file put in the directory
// must get its path from file(), or rmdir finds the directory not empty and leaves it.
class temp_dir {
  public:
    temp_dir() {
        // An unset and an empty TMPDIR both fall back to /tmp.
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zk-mkimage.XXXXXX";
        // mkdtemp writes the chosen name over the X characters in place, so it needs a writable,
        // null-terminated buffer and not the string's constant text.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (!mkdtemp(buffer.data())) throw error("cannot create a temporary directory");
        path_ = buffer.data();
    }
    // The files must go first, since rmdir removes only an empty directory. Results are ignored: a
    // registered file may never have been created if the build stopped early.
    ~temp_dir() {
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(path_.c_str());
    }
    // Registers the path for removal and returns it without creating the file. The result is a
    // copy, so it stays valid when files_ grows.
    std::string file(const std::string &name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// Makes a path fit for a quoted string in assembler source. A directory named a"b comes out as
// a\"b, so the quote does not end the string early.
std::string quoted(const std::string &path) {
    std::string q = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// What build() needs to know about the content, whichever of the two sources it came from.
struct build_input {
    // The bytes before compression: the kernel file with its encoded relocation lists appended, or
    // the test file alone.
    std::vector<uint8_t> decompressed;
    uint64_t memory_size = 0;
    uint64_t text_size = 0;
    uint64_t relocation_window = 0;
};

// check_kernel has to come first: the relocation window it derives bounds the fields that
// extract_relocation_lists accepts.
build_input from_kernel(const std::string &path) {
    mkimage::elf_file kernel(read_file(path), "kernel");
    mkimage::kernel_layout layout = mkimage::check_kernel(kernel);
    mkimage::relocation_lists lists =
        mkimage::extract_relocation_lists(kernel, layout.relocation_window);
    build_input in;
    // The complete ELF file is carried, headers included, and the lists follow its last byte
    // without padding. Their start is therefore not aligned, and the end of the decompressed data
    // is also the end of the lists.
    in.decompressed = kernel.bytes();
    std::vector<uint8_t> encoded = mkimage::encode_relocation_lists(lists);
    in.decompressed.insert(in.decompressed.end(), encoded.begin(), encoded.end());
    in.memory_size = layout.memory_size;
    in.text_size = layout.text_size;
    in.relocation_window = layout.relocation_window;
    return in;
}

// Without an ELF to measure, the file's own length serves as memory size and relocation window,
// and text_size stays 0.
build_input from_payload_data(const std::string &path) {
    build_input in;
    in.decompressed = read_file(path);
    in.memory_size = in.decompressed.size();
    in.relocation_window = in.decompressed.size();
    return in;
}

// Derives the binary's name from the link's: boot/setup.elf gives boot/setup.bin, and a name
// without the .elf suffix just gains .bin, so setup also gives setup.bin. Both files must come
// from the same link, because the symbols of one describe the bytes of the other.
mkimage::setup_part read_setup(const std::string &elf_path) {
    std::string bin_path = elf_path;
    if (bin_path.size() > 4 && bin_path.compare(bin_path.size() - 4, 4, ".elf") == 0)
        bin_path.resize(bin_path.size() - 4);
    bin_path += ".bin";
    mkimage::elf_file link(read_file(elf_path), "setup " + elf_path);
    return mkimage::read_setup_part(link, read_file(bin_path));
}

// Runs the whole pipeline: check the setup, compress the content, wrap it in an assembler source,
// link it, check the result and write the image. The setup is checked before anything is
// compressed, so a bad one fails early.
void build(const build_input &in, const std::string &output, const std::string &setup_path) {
    mkimage::setup_part setup = read_setup(setup_path);
    mkimage::check_setup_part(setup);
    const uint64_t decompressed_length = in.decompressed.size();
    // The length is stored in 32-bit fields below, in the payload's last four bytes and in the
    // layout constants. A length of exactly 0xffffffff still fits.
    if (decompressed_length > 0xffffffff) throw error("the decompressed payload exceeds 4 GiB");
    temp_dir tmp;

    std::string raw = tmp.file("payload.raw");
    std::string xz_out = tmp.file("payload.xz");
    write_file(raw, in.decompressed);
    // With --stdout, xz leaves payload.raw in place and run() directs the result to payload.xz.
    // The "--" ends the options, so a path is not taken for one.
    run({ZK_MKIMAGE_XZ, "--format=xz", "--check=crc32", "--x86", "--lzma2=preset=9", "--threads=1",
         "--stdout", "--", raw},
        xz_out);
    std::vector<uint8_t> payload = read_file(xz_out);
    // Appends the decompressed length, lowest byte first: 0x01234567 becomes 67 45 23 01. From
    // here on payload.size() includes these four bytes, in the linked constants as well as in the
    // header.
    for (int i = 0; i < 4; ++i)
        payload.push_back(uint8_t(decompressed_length >> (8 * i)));
    if (payload.size() > 0xffffffff) throw error("the compressed payload exceeds 4 GiB");
    std::string payload_bin = tmp.file("payload.bin");
    write_file(payload_bin, payload);

    std::string source = tmp.file("layout.s");
    {
        // The enclosing block ends the stream's life, which flushes and closes the file before the
        // assembler opens it.
        std::ofstream s(source);
        // The sizes and order of the fields form a contract with the code that reads these
        // symbols. image_layout_constants is two quads and two longs, 8 + 8 + 4 + 4 = 24 bytes,
        // and relocation_window follows it in the same section. The info record is four characters
        // and three longs, 16 bytes. Changing a field means changing its .size and the readers
        // too.
        s << "\t.section .payload, \"a\", @progbits\n"
             "\t.globl compressed_payload\n"
             "\t.type compressed_payload, @object\n"
             "compressed_payload:\n"
             "\t.incbin "
          << quoted(payload_bin)
          << "\n"
             "\t.size compressed_payload, . - compressed_payload\n"
             "\t.section .image_layout_constants, \"a\", @progbits\n"
             "\t.balign 8\n"
             "\t.globl image_layout_constants\n"
             "\t.type image_layout_constants, @object\n"
             "image_layout_constants:\n"
             "\t.quad "
          << in.memory_size << "\n\t.quad " << in.text_size << "\n\t.long " << payload.size()
          << "\n\t.long " << decompressed_length
          << "\n"
             "\t.size image_layout_constants, 24\n"
             "\t.globl relocation_window\n"
             "\t.type relocation_window, @object\n"
             "relocation_window:\n"
             "\t.quad "
          << in.relocation_window
          << "\n"
             "\t.size relocation_window, 8\n"
             "\t.section .image_info_record, \"a\", @progbits\n"
             "\t.balign 4\n"
             "\t.globl image_info_record\n"
             "\t.type image_info_record, @object\n"
             "image_info_record:\n"
             "\t.ascii \"ZToP\"\n"
             "\t.long 0x10, 0x10, "
          << IMAGE_INFO_HIGHEST_DATA_TYPE
          << "\n"
             "\t.size image_info_record, 16\n"
             "\t.section .note.GNU-stack, \"\", @progbits\n";
        if (!s) throw error("cannot write " + source);
    }
    std::string layout_object = tmp.file("layout.o");
    run({ZK_MKIMAGE_AS, "--64", "-o", layout_object, source});

    std::string linked = tmp.file("image.elf");
    // Several options turn layout mistakes into link errors: "-z text" refuses relocations in
    // read-only sections, and --orphan-handling=error refuses a section the script does not place,
    // which ld would otherwise put at a spot of its own choosing.
    run({ZK_MKIMAGE_LD,
         "-pie",
         "--no-dynamic-linker",
         "-z",
         "text",
         "-z",
         "noexecstack",
         "-z",
         "norelro",
         "-z",
         "max-page-size=0x1000",
         "--build-id=none",
         "--no-warn-rwx-segments",
         "--orphan-handling=error",
         "-T",
         ZK_MKIMAGE_SCRIPT,
         "-o",
         linked,
         ZK_MKIMAGE_PARTS,
         layout_object});

    mkimage::elf_file image(read_file(linked), "image link");
    mkimage::image_link link = mkimage::read_image_link(image);
    // The link is checked before its offsets are used for the working size and for slicing out the
    // protected-mode part.
    mkimage::check_image_link(link, payload.size());
    // The initialisers follow the order of the struct's fields. The last three are all uint64_t,
    // so a swapped pair would compile without complaint.
    mkimage::working_area_input area{link, payload.size(), decompressed_length, in.memory_size};
    uint64_t working_size = mkimage::compute_working_size(area);
    mkimage::check_working_size(area, working_size);

    std::vector<uint8_t> part = mkimage::extract_protected_part(image, link);
    // Compares the linked bytes with the payload itself, so that payload_start is shown to point
    // at the data the header will describe.
    if (std::memcmp(part.data() + link.payload_start, payload.data(), payload.size()) != 0)
        throw error("image link: the payload is not at head + payload_start");
    image_header header = mkimage::make_image_header(link, payload.size(), working_size);
    mkimage::pe_link pe = mkimage::read_pe_link(image);
    mkimage::pe_view view = mkimage::make_pe_view(pe, link);
    // make_image_header does not receive the PE link, so this field is filled in here, before the
    // header is copied into the file. Only the 32-bit entry is stored; make_pe_view has already
    // checked that the 64-bit one lies 0x200 bytes further on.
    header.handover_entry_offset = uint32_t(pe.handover32);
    std::vector<uint8_t> file =
        mkimage::assemble_image_file(header, ZK_MKIMAGE_VERSION_TEXT, part, &setup);
    // Must follow assemble_image_file: it compares the finished file's size with the section table
    // and overwrites the start of the boot sector.
    mkimage::write_pe_view(file, view);
    // Written aside and renamed, so that a failed run leaves no partial image.
    std::string partial = output + ".partial";
    try {
        // A failed write may leave some bytes on disk, hence the removal before the error travels
        // on.
        write_file(partial, file);
    } catch (const error &) {
        unlink(partial.c_str());
        throw;
    }
    // The partial file lies beside the output, so the rename stays within one directory and
    // replaces an older image in one step. Until then that older image is untouched.
    if (std::rename(partial.c_str(), output.c_str()) != 0) {
        unlink(partial.c_str());
        throw error("cannot write " + output + ": " + std::strerror(errno));
    }
}

} // namespace

// Parses the options, then hands over to build(). When an option is repeated, the last value wins.
int main(int argc, char **argv) {
    std::string kernel, payload_data, output, setup = ZK_MKIMAGE_SETUP;
    for (int i = 1; i < argc; ++i) {
        const tool_option opt(argv[i]);
        const std::string &arg = opt.name, &inline_value = opt.inline_value;
        const bool has_inline = opt.has_inline;
        // Stores the option's value, from the text after '=' or from the next argument. In the
        // second case it advances the loop's i, so that the value is not parsed as an option
        // itself.
        auto value = [&](std::string &into) {
            if (has_inline) {
                into = inline_value;
            } else if (i + 1 < argc) {
                into = argv[++i];
            } else {
                std::cerr << "zk-mkimage: " << arg << " needs a value\n" << usage;
                std::exit(1);
            }
        };
        if (has_inline && (arg == "--help" || arg == "--version")) {
            std::cerr << "zk-mkimage: " << arg << " takes no value\n" << usage;
            return 1;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "zk-mkimage (Zarku boot image) " << ZK_VERSION << "\n";
            return 0;
        } else if (arg == "--kernel") {
            value(kernel);
        } else if (arg == "--payload-data") {
            value(payload_data);
        } else if (arg == "--output") {
            value(output);
        } else if (arg == "--setup") {
            value(setup);
        } else {
            std::cerr << "zk-mkimage: unknown argument " << argv[i] << "\n" << usage;
            return 1;
        }
    }
    // The two empty() results are equal when both sources are given or neither is, so a single
    // comparison rejects both cases. An option given with an empty value counts as not given.
    if (output.empty() || kernel.empty() == payload_data.empty()) {
        std::cerr << "zk-mkimage: give --output and one of --kernel or --payload-data\n" << usage;
        return 1;
    }
    try {
        // Only the chosen source is read. Its errors and those of build() arrive in the same
        // handler, after the temporary directory has been cleaned up.
        build(kernel.empty() ? from_payload_data(payload_data) : from_kernel(kernel), output,
              setup);
    } catch (const std::exception &e) {
        std::cerr << "zk-mkimage: error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
