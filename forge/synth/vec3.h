/*
 * Computes sums, scalings and products of three doubles by value; norm builds on dot, and
 * normalized on norm.
 */
#pragma once
// Small 3-vector used by the synthesiser's geometry (value type, no allocation).
#include <cmath>

namespace cbfit::synth {

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

constexpr Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
constexpr double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
constexpr Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double norm(Vec3 a) { return std::sqrt(dot(a, a)); }
inline Vec3 normalized(Vec3 a) {
  const double n = norm(a);
  // A zero vector, or one whose length is NaN, comes back unchanged instead of being divided, so
  // callers can't assume length 1; (3, 0, 4) has n = 5 and gives (0.6, 0, 0.8).
  return n > 0 ? (1.0 / n) * a : a;
}

}  // namespace cbfit::synth
