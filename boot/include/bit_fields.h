// Registers and records as values with named bit fields.
//
// A layout derives from bit_value<itself, storage> and names its fields with
// ZK_BIT_FIELD(name, low bit, width); each field gets a getter name() and a
// chaining setter set_name(v). Everything is constexpr, so tables and
// register values built from fields are compile-time constants, usable from
// assembly through the generated constants header and free of constructors.
//
//     struct lcr : bit_value<lcr, uint8_t> {
//         ZK_BIT_FIELD(word_length, 0, 2);
//         ZK_BIT_FIELD(divisor_latch, 7, 1);
//     };
//     constexpr uint8_t eight_bits = lcr{}.set_word_length(3).raw();
#pragma once

#include <stdint.h>

template <typename T> constexpr T bit_mask(unsigned low, unsigned width) {
    return (width >= sizeof(T) * 8 ? T(~T(0)) : T((T(1) << width) - 1)) << low;
}

template <typename Self, typename T> class bit_value {
  public:
    using value_type = T;

    constexpr bit_value() = default;
    constexpr explicit bit_value(T raw) : raw_(raw) {}

    constexpr T raw() const { return raw_; }
    constexpr bool operator==(const bit_value &) const = default;

    template <unsigned Low, unsigned Width> constexpr T bits() const {
        static_assert(Width > 0 && Low + Width <= sizeof(T) * 8, "field outside the value");
        return T((raw_ & bit_mask<T>(Low, Width)) >> Low);
    }

    // Bits of v beyond the field's width are dropped, never spilled into the
    // neighbours.
    template <unsigned Low, unsigned Width> constexpr Self &set_bits(T v) {
        static_assert(Width > 0 && Low + Width <= sizeof(T) * 8, "field outside the value");
        raw_ = T((raw_ & T(~bit_mask<T>(Low, Width))) | (T(v << Low) & bit_mask<T>(Low, Width)));
        return static_cast<Self &>(*this);
    }

  private:
    T raw_ = 0;
};

#define ZK_BIT_FIELD(name, low, width)                                                             \
    static constexpr value_type name##_mask = bit_mask<value_type>(low, width);                    \
    constexpr value_type name() const {                                                            \
        return this->template bits<low, width>();                                                  \
    }                                                                                              \
    constexpr auto &set_##name(value_type v) {                                                     \
        return this->template set_bits<low, width>(v);                                             \
    }
