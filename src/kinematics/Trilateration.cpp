/*
 * Finds the point at given distances from three centres by intersecting three spheres in double
 * precision. The float result is stored only when all its coordinates are finite. The dispatcher
 * hands level centres to a solver that takes x and y from two linear equations and z from one
 * sphere. Otherwise the centre at another height goes last, to a solver that intersects two planes
 * to a line and that line with a sphere. TrilaterationEqualRadii uses a frame built on the centres
 * instead.
 */
#include "kinematics/Trilateration.h"

#include <cmath>

namespace {

// Heights closer than this count as equal.
constexpr float kSameHeight = 0.001f;

struct V {
    double x, y, z;
};

V ToV(const DataTypes::Vector3& p) { return {p.x, p.y, p.z}; }

double Sq(double v) { return v * v; }

bool Store(double x, double y, double z, DataTypes::Vector3* out) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    *out = DataTypes::Vector3(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    return true;
}

}  // namespace

bool Trilateration(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2, const DataTypes::Vector3& p3,
                   float r1, float r2, float r3, DataTypes::Vector3* out) {
    const float dz12 = std::fabs(p1.z - p2.z);
    const float dz13 = std::fabs(p1.z - p3.z);
    const float dz23 = std::fabs(p2.z - p3.z);
    if (dz12 < kSameHeight && dz13 < kSameHeight) return TrilaterationSameZHeight(p1, p2, p3, r1, r2, r3, out);
    // p2, the odd one, is passed last. It differs in height from both p1 and p3, since the first
    // test failed.
    if (dz13 < kSameHeight) return TrilaterationDifferentZHeight(p3, p1, p2, r3, r1, r2, out);
    if (dz23 < kSameHeight) {
        // Turned so that the two centres of equal height do not lie
        // symmetric to the X axis, where the solution line has no Y extent.
        DataTypes::Vector3 q1 = p1, q2 = p2, q3 = p3;
        // A turn about Z keeps heights and distances, so the radii still fit and only the result
        // needs turning back.
        q1.RotateZDeg(240);
        q2.RotateZDeg(240);
        q3.RotateZDeg(240);
        DataTypes::Vector3 r;
        if (!TrilaterationDifferentZHeight(q2, q3, q1, r2, r3, r1, &r)) return false;
        r.RotateZDeg(-240);
        *out = r;
        return true;
    }
    // Reached when p1 and p2 are level or no two are, so p3 differs in height from both.
    return TrilaterationDifferentZHeight(p1, p2, p3, r1, r2, r3, out);
}

bool TrilaterationSameZHeight(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2,
                              const DataTypes::Vector3& p3, float r1, float r2, float r3,
                              DataTypes::Vector3* out) {
    const V P1 = ToV(p1), P2 = ToV(p2), P3 = ToV(p3);
    // Subtracting sphere 3 from spheres 1 and 2 cancels the squares, leaving a1 x + b1 y = d1 and
    // a2 x + b2 y = d2. z drops out because the centres share P1's height.
    const double a1 = 2 * (P3.x - P1.x), b1 = 2 * (P3.y - P1.y);
    const double d1 = Sq(r1) - Sq(r3) - Sq(P1.x) - Sq(P1.y) + Sq(P3.x) + Sq(P3.y);
    const double a2 = 2 * (P3.x - P2.x), b2 = 2 * (P3.y - P2.y);
    const double d2 = Sq(r2) - Sq(r3) - Sq(P2.x) - Sq(P2.y) + Sq(P3.x) + Sq(P3.y);
    // Zero when the centres lie on one line seen from above.
    const double det = a1 * b2 - b1 * a2;
    if (det == 0.0) return false;
    const double x = (d1 * b2 - b1 * d2) / det;
    const double y = (a1 * d2 - d1 * a2) / det;
    // Sphere 1 gives z^2 + qb z + qc = 0. Example: centres (0,0,0), (2,0,0), (0,2,0) with all
    // radii sqrt 3 give x = y = 1, qc = -1 and disc = 4. The roots are 1 and -1, and -1 is kept.
    const double qb = -2 * P1.z;
    const double qc = Sq(P1.z) - Sq(r1) + Sq(x - P1.x) + Sq(y - P1.y);
    const double disc = qb * qb - 4 * qc;
    if (disc < 0) return false;
    const double z = std::fmin((-qb + std::sqrt(disc)) / 2, (-qb - std::sqrt(disc)) / 2);
    return Store(x, y, z, out);
}

bool TrilaterationDifferentZHeight(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2,
                                   const DataTypes::Vector3& p3, float r1, float r2, float r3,
                                   DataTypes::Vector3* out) {
    const V P1 = ToV(p1), P2 = ToV(p2), P3 = ToV(p3);
    const double n1 = Sq(P1.x) + Sq(P1.y) + Sq(P1.z);
    const double n2 = Sq(P2.x) + Sq(P2.y) + Sq(P2.z);
    const double n3 = Sq(P3.x) + Sq(P3.y) + Sq(P3.z);
    const double a1 = 2 * (P3.x - P1.x), b1 = 2 * (P3.y - P1.y), c1 = 2 * (P3.z - P1.z);
    const double a2 = 2 * (P3.x - P2.x), b2 = 2 * (P3.y - P2.y), c2 = 2 * (P3.z - P2.z);
    const double d1 = Sq(r1) - Sq(r3) - n1 + n3;
    const double d2 = Sq(r2) - Sq(r3) - n2 + n3;
    // A point of (0, 0, 0) would be taken for a solution: no solution instead.
    if (c1 == 0.0 || c2 == 0.0) return false;
    // Eliminating z gives k x + m y = -n, so x = ax y + bx and, from plane 2, z = az y + bz: the
    // solution line in terms of y.
    const double k = a1 / c1 - a2 / c2;
    if (k == 0.0) return false;
    const double m = b1 / c1 - b2 / c2;
    const double n = d2 / c2 - d1 / c1;
    const double ax = -m / k, bx = -n / k;
    const double az = (-a2 * ax - b2) / c2, bz = (d2 - a2 * bx) / c2;
    // The line put into sphere 1 gives qa y^2 + qb y + qc = 0. qa is at least 1, so the division
    // never is by zero.
    const double qa = ax * ax + 1 + az * az;
    const double qb = 2 * ax * (bx - P1.x) - 2 * P1.y + 2 * az * (bz - P1.z);
    const double qc = (bx - 2 * P1.x) * bx + (bz - 2 * P1.z) * bz + n1 - Sq(r1);
    const double disc = qb * qb - 4 * qa * qc;
    if (disc < 0) return false;
    const double y1 = (std::sqrt(disc) - qb) / (2 * qa);
    const double y2 = (-qb - std::sqrt(disc)) / (2 * qa);
    const double z1 = az * y1 + bz, z2 = az * y2 + bz;
    const double y = z2 < z1 ? y2 : y1;
    return Store(ax * y + bx, y, az * y + bz, out);
}

bool TrilaterationEqualRadii(const double centres[3][3], double radius, double out[3]) {
    int first = 0, second = 1, third = 2;
    double widest = -1.0;
    // Example: centres (0,0,0), (2,0,0), (0,2,0) have squared distances 4, 4 and 8, so p1 and p2
    // are centres 1 and 2 and p3 is centre 0. On a tie the strict comparison keeps the earlier
    // pair.
    for (int a = 0; a < 3; ++a) {
        for (int b = a + 1; b < 3; ++b) {
            const double d = Sq(centres[b][0] - centres[a][0]) + Sq(centres[b][1] - centres[a][1]) +
                             Sq(centres[b][2] - centres[a][2]);
            if (d > widest) {
                widest = d;
                first = a;
                second = b;
                third = 3 - a - b;
            }
        }
    }
    const V p1{centres[first][0], centres[first][1], centres[first][2]};
    const V p2{centres[second][0], centres[second][1], centres[second][2]};
    const V p3{centres[third][0], centres[third][1], centres[third][2]};
    const double d = std::sqrt(widest);
    if (!(d > 0.0)) return false;
    // ex points from p1 to p2, and ey lies in the centres' plane at a right angle to it. i and j
    // are p3's coordinates along them.
    const V ex{(p2.x - p1.x) / d, (p2.y - p1.y) / d, (p2.z - p1.z) / d};
    const V t{p3.x - p1.x, p3.y - p1.y, p3.z - p1.z};
    const double i = ex.x * t.x + ex.y * t.y + ex.z * t.z;
    V ey{t.x - i * ex.x, t.y - i * ex.y, t.z - i * ex.z};
    const double eyLength = std::sqrt(Sq(ey.x) + Sq(ey.y) + Sq(ey.z));
    if (!(eyLength > 0.0)) return false;
    ey = {ey.x / eyLength, ey.y / eyLength, ey.z / eyLength};
    const double j = ey.x * t.x + ey.y * t.y + ey.z * t.z;
    const V ez{ex.y * ey.z - ex.z * ey.y, ex.z * ey.x - ex.x * ey.z, ex.x * ey.y - ex.y * ey.x};
    // Equal radii: the first two spheres meet in the plane halfway between their centres.
    const double x = d / 2.0;
    const double y = (Sq(i) + Sq(j)) / (2.0 * j) - i * x / j;
    const double z2 = Sq(radius) - Sq(x) - Sq(y);
    if (!(z2 >= 0.0)) return false;
    const double z = std::sqrt(z2);
    const V base{p1.x + x * ex.x + y * ey.x, p1.y + x * ex.y + y * ey.y, p1.z + x * ex.z + y * ey.z};
    // Of the two points the lower one.
    const double sign = ez.z > 0.0 ? -1.0 : 1.0;
    out[0] = base.x + sign * z * ez.x;
    out[1] = base.y + sign * z * ez.y;
    out[2] = base.z + sign * z * ez.z;
    return std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]);
}
