#pragma once
// Zeroising buffers and the library's byte string.
//
// SecureVector<T> (T a one-byte type) keeps card traffic and secrets: command and
// response data, keys, nonces, MACs, PINs and the CAN. It wipes every block it gives
// back, wipes itself when cleared or destroyed, and grows to exactly the size it needs
// (never geometrically), so no stale copy of a secret is left in spare room.
//
// MW_Bytes is the byte string used for text and raw bytes alike (settings lines,
// cache-channel messages, hex renderings for the log). It holds two SecureVector
// buffers: the content and a cached zero-terminated copy returned by c_str().
//
// Both are plain values with deep-copy semantics. Moving either of them copies: the
// source keeps its contents.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

// The plain byte vector used across the card library (BER-TLV trees, helpers).
using bytes = std::vector<unsigned char>;

// Overwrites n bytes at p with zeros in a way the compiler cannot drop as a dead store.
void mwSecureWipe(void* p, size_t n);
// Wipes a plain byte vector and empties it.
void mwWipe(std::vector<unsigned char>& v);

// BER definite length octets of n in their shortest form: one byte below 0x80,
// else 0x80 + k followed by the k bytes of n. Writes at most 9 bytes; returns
// how many.
size_t mwBerLength(unsigned long long n, unsigned char* out);

// Two hex digits per byte (capitals when upper), a space after every byte when
// spaced; writes 2n or 3n characters to out and returns how many.
size_t mwHexDigits(const unsigned char* p, size_t n, bool spaced, bool upper, char* out);
// The bytes as capital hex digits, unspaced (ids and log lines).
std::string mwHexText(const std::vector<unsigned char>& v);

template <typename T>
class SecureVector {
    static_assert(sizeof(T) == 1, "SecureVector holds one-byte elements");

public:
    typedef T value_type;
    typedef T* iterator;
    typedef const T* const_iterator;

    // Empty: size 0, capacity 1, one zero element.
    SecureVector() : data_(new T[1]()), size_(0), capacity_(1) {}

    // The elements of [first, last), grown one element at a time as push_back does, so
    // the capacity ends equal to the size (1 for an empty range).
    SecureVector(const T* first, const T* last) : SecureVector()
    {
        if (first == nullptr || last == nullptr || last <= first) return;
        growTo(static_cast<uint64_t>(last - first));
        std::memcpy(data_, first, static_cast<size_t>(last - first));
        size_ = static_cast<uint64_t>(last - first);
    }

    SecureVector(std::initializer_list<T> list) : SecureVector()
    {
        if (list.size() == 0) return;
        growTo(list.size());
        for (const T& v : list) data_[size_++] = v;
    }

    explicit SecureVector(const std::vector<T>& v) : SecureVector()
    {
        if (v.empty()) return;
        growTo(v.size());
        std::memcpy(data_, v.data(), v.size());
        size_ = v.size();
    }

    // Deep copy of the elements in use; capacity = size. There is deliberately no move
    // constructor: a move copies and the source keeps its contents.
    SecureVector(const SecureVector& other) : data_(nullptr), size_(0), capacity_(0) { copyFrom(other); }

    SecureVector& operator=(const SecureVector& other)
    {
        if (this == &other) return *this;
        release();
        copyFrom(other);
        return *this;
    }

    ~SecureVector() { release(); }

    // Wipes the elements in use, frees the array and installs a one-element zero array;
    // size 0 and capacity 0, so the next growth allocates.
    void clear()
    {
        release();
        data_ = new T[1]();
        size_ = 0;
        capacity_ = 0;
    }

    // Shrinking wipes the cut elements and keeps the array; growing zero-fills.
    void resize(unsigned long n)
    {
        if (n == size_) return;
        if (n < size_) {
            mwSecureWipe(data_ + n, static_cast<size_t>(size_ - n));
            size_ = n;
            return;
        }
        if (capacity_ < n) growTo(n);
        size_ = n;  // elements between size and capacity are always zero
    }

    void push_back(const T& v)
    {
        T copy = v;  // v may live inside this vector
        if (size_ >= capacity_) growTo(size_ + 1);
        data_[size_++] = copy;
    }
    void push_back(T&& v)
    {
        const T& ref = v;
        push_back(ref);
    }

    // Appends all elements of other. A copy is taken first, so appending a vector to
    // itself doubles it.
    void append(const SecureVector& other)
    {
        SecureVector copy(other);
        appendRaw(copy.data_, static_cast<size_t>(copy.size_));
    }
    void append(SecureVector& other) { append(static_cast<const SecureVector&>(other)); }

    // Appends the first n elements of v when 1 <= n <= v.size(), otherwise all of v; the
    // by-value copy is wiped afterwards.
    void append(SecureVector v, unsigned long n)
    {
        uint64_t count = (n >= 1 && n <= v.size_) ? n : v.size_;
        appendRaw(v.data_, static_cast<size_t>(count));
        v.clear();
    }

    // Appends n elements from p (p must hold them).
    void append(const T* p, size_t n)
    {
        if (p == nullptr || n == 0) return;
        // p may point into this vector; copy through a temporary in that case.
        if (p >= data_ && p < data_ + capacity_) {
            SecureVector tmp(p, p + n);
            appendRaw(tmp.data_, n);
        } else {
            appendRaw(p, n);
        }
    }

    size_t size() const { return static_cast<size_t>(size_); }
    size_t capacity() const { return static_cast<size_t>(capacity_); }
    bool empty() const { return size_ == 0; }

    // Unchecked element access: the index must be below size().
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

    T* data() { return data_; }
    const T* data() const { return data_; }
    iterator begin() { return data_; }
    iterator end() { return data_ + size_; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }

    bool operator==(const SecureVector& other) const
    {
        return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
    }
    bool operator!=(const SecureVector& other) const { return !(*this == other); }

    // A plain std::vector copy; the caller is responsible for what happens to it.
    std::vector<T> toVector() const { return std::vector<T>(data_, data_ + size_); }

private:
    void appendRaw(const T* p, size_t n)
    {
        if (n == 0) return;
        if (size_ + n > capacity_) growTo(size_ + n);
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }

    // New zero-filled array of exactly n elements; the old one is wiped and freed.
    void growTo(uint64_t n)
    {
        T* fresh = new T[static_cast<size_t>(n)]();
        if (size_ > 0) std::memcpy(fresh, data_, static_cast<size_t>(size_));
        release();
        data_ = fresh;
        capacity_ = n;
    }

    void copyFrom(const SecureVector& other)
    {
        size_t n = static_cast<size_t>(other.size_);
        data_ = new T[n > 0 ? n : 1]();
        if (n > 0) std::memcpy(data_, other.data_, n);
        size_ = n;
        capacity_ = n > 0 ? n : 1;
    }

    // Wipes the elements in use and frees the array (size and capacity untouched).
    void release()
    {
        if (data_ == nullptr) return;
        mwSecureWipe(data_, static_cast<size_t>(size_));
        delete[] data_;
        data_ = nullptr;
    }

    T* data_;
    uint64_t size_;
    uint64_t capacity_;
};

class MW_Bytes {
public:
    MW_Bytes();
    // printf-style text (at most 4999 characters); a null format gives an empty string.
    explicit MW_Bytes(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The vector constructors behave like the matching append (a count of 0 takes all).
    MW_Bytes(std::vector<char> v, unsigned long count);
    MW_Bytes(std::vector<unsigned char> v, unsigned long count = 0);
    MW_Bytes(SecureVector<char> v, unsigned long count);
    MW_Bytes(SecureVector<unsigned char> v, unsigned long count = 0);
    MW_Bytes(std::initializer_list<unsigned char> list);
    MW_Bytes(unsigned long count, const char* p);
    MW_Bytes(unsigned long count, const unsigned char* p);
    MW_Bytes(const MW_Bytes& other);
    MW_Bytes& operator=(const MW_Bytes& other);
    ~MW_Bytes();

    // Exactly count bytes at p, zero bytes included.
    void append(const char* p, unsigned long count);
    // All bytes when count is 0 or larger than the source, else the first count bytes.
    void append(const std::vector<char>& v, unsigned long count = 0);
    // All bytes; the count is not used.
    void append(const std::vector<unsigned char>& v, unsigned long count = 0);
    // All bytes when count is 0 or larger than the source, else the first count bytes
    // (the count is clamped to the source, never read past it).
    void append(const SecureVector<char>& v, unsigned long count = 0);
    void append(const SecureVector<unsigned char>& v, unsigned long count = 0);
    void append(const unsigned char& b);
    void append(MW_Bytes other);
    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void push_back(unsigned char b);

    SecureVector<unsigned char> data() const;
    std::vector<unsigned char> dataVector() const;
    // Zero-terminated copy of the content; valid until the next change of the cache
    // (a later c_str after a change of the content, clear, assignment or destruction).
    // Content with zero bytes inside ends at the first of them.
    const char* c_str() const;
    // Unchecked: the index must be below length().
    unsigned char& at(unsigned long i);
    unsigned char at(unsigned long i) const;
    const unsigned char* begin() const;
    const unsigned char* end() const;
    // The byte count truncated to 32 bits.
    int size() const;
    int length() const;
    bool empty() const { return content_.empty(); }
    bool operator==(const MW_Bytes& other) const;
    bool operator!=(const MW_Bytes& other) const { return !(*this == other); }

    // Index of the first occurrence of the bytes of needle; -1 when absent or empty.
    int find(const char* needle) const;
    // Index of the last byte equal to b; -1 when none.
    int find_last_of(unsigned char b) const;
    // Bytes [pos, pos + len) cut at the end; len < 0 means up to the end; an empty
    // string when the content is empty, pos < 0 or pos > length.
    MW_Bytes substr(long long pos, long long len) const;
    // substr(first, second - first).
    MW_Bytes subTo(unsigned long first, unsigned long second) const;
    // Without trailing spaces, carriage returns and line feeds.
    MW_Bytes rstrip() const;
    MW_Bytes removeChar(unsigned char c) const;
    // Two hex digits per byte, a space after every byte (the last one too) when spaced.
    MW_Bytes toHex(bool spaced, bool upper) const;
    // Bytes outside 0x20..0x7E become '.'.
    MW_Bytes toPlainText() const;
    void resize(unsigned long n);
    void pop_back();
    // Overwrites the whole content array (spare room included) with zeros; the length stays.
    void fill0();
    void clear();

private:
    static void tracePushBacks(size_t n);

    SecureVector<unsigned char> content_;
    mutable SecureVector<unsigned char> text_;
};
