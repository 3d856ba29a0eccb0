/*
 * Evaluates a Bezier curve of any dimension from control points added in order, and walks it by
 * chord length. Each AddStartPoint overload appends one point of m_Dimension floats, so the
 * curve's degree is the point count minus one. Interpolate computes the Bernstein-weighted sum at
 * t, and every other method samples through it. GetLength3D and ProceedCart approximate arc length
 * by summing straight chords between samples. At least two points must be added before any
 * evaluation.
 */
#include "datatypes/BezierCasteljau.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace DataTypes {

namespace {

const char* const kWrongDimension = "Bezier: wrong dimension!";
const char* const kNotEnoughPoints = "BezierCasteljau: not enough points to interpolate";

// Curves up to this many points are evaluated without touching the heap.
constexpr std::size_t kStackPoints = 64;

}  // namespace

// A dimension below 1 throws, so every stored point has at least one coordinate.
BezierCasteljau::BezierCasteljau(int dimension) : m_Dimension(dimension) {
    if (dimension < 1) {
        throw std::invalid_argument(kWrongDimension);
    }
}

BezierCasteljau::~BezierCasteljau() = default;

// Only the first coordinate takes the value; the others are zero, which puts the point on the
// first axis of the curve's space.
void BezierCasteljau::AddStartPoint(float value) {
    std::vector<float> p(static_cast<std::size_t>(m_Dimension), 0.0f);
    p[0] = value;
    m_Points.push_back(std::move(p));
}

// Reads exactly m_Dimension floats from values, so the caller must supply at least that many.
void BezierCasteljau::AddStartPoint(const float* values) {
    if (values == nullptr) {
        throw std::invalid_argument(kWrongDimension);
    }
    m_Points.emplace_back(values, values + m_Dimension);
}

void BezierCasteljau::AddStartPoint(const Vector3& p) {
    if (m_Dimension != 3) {
        throw std::invalid_argument(kWrongDimension);
    }
    m_Points.push_back({p.x, p.y, p.z});
}

void BezierCasteljau::AddStartPoint(const VectorN& p) {
    if (p.size() != m_Dimension) {
        throw std::invalid_argument(kWrongDimension);
    }
    std::vector<float> values(static_cast<std::size_t>(m_Dimension));
    for (int d = 0; d < m_Dimension; ++d) {
        values[static_cast<std::size_t>(d)] = p[static_cast<unsigned>(d)];
    }
    m_Points.push_back(std::move(values));
}

// out must hold m_Dimension floats. Fewer than two points throws, because one point gives no
// curve.
void BezierCasteljau::Interpolate(float t, float* out) const {
    const std::size_t n = m_Points.size();
    if (n < 2) {
        throw std::invalid_argument(kNotEnoughPoints);
    }
    // The Bernstein weights of the control points at t, the point their weighted sum: the same
    // curve as de Casteljau's scheme, in one pass over the points (the planner walks each blend
    // in ten thousand steps).
    double stackWeights[kStackPoints];
    std::vector<double> heapWeights;
    double* w = stackWeights;
    // A curve of up to kStackPoints control points uses the stack buffer; a larger one uses a heap
    // vector for the weights.
    if (n > kStackPoints) {
        heapWeights.resize(n);
        w = heapWeights.data();
    }
    const double u = static_cast<double>(t);
    const double v = 1.0 - u;
    // w[i] = C(n-1, i) u^i v^(n-1-i), built up one degree at a time.
    w[0] = 1.0;
    for (std::size_t degree = 1; degree < n; ++degree) {
        w[degree] = u * w[degree - 1];
        for (std::size_t i = degree - 1; i > 0; --i) w[i] = v * w[i] + u * w[i - 1];
        w[0] = v * w[0];
    }
    const std::size_t dimension = static_cast<std::size_t>(m_Dimension);
    double sum[16];
    std::vector<double> heapSum;
    double* acc = sum;
    // The accumulator follows the same pattern: up to 16 coordinates stay on the stack.
    if (dimension > 16) {
        heapSum.resize(dimension);
        acc = heapSum.data();
    }
    for (std::size_t d = 0; d < dimension; ++d) acc[d] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = m_Points[i].data();
        for (std::size_t d = 0; d < dimension; ++d) acc[d] += w[i] * static_cast<double>(p[d]);
    }
    for (std::size_t d = 0; d < dimension; ++d) out[d] = static_cast<float>(acc[d]);
}

VectorN BezierCasteljau::InterpolateVector(float t) const {
    VectorN p(m_Dimension);
    Interpolate(t, &p[0]);
    return p;
}

// Euclidean distance over a's coordinates, so b must have at least as many.
double BezierCasteljau::Distance(const std::vector<float>& a, const std::vector<float>& b) const {
    double sum = 0.0;
    for (std::size_t d = 0; d < a.size(); ++d) {
        const double diff = static_cast<double>(a[d] - b[d]);
        sum += diff * diff;
    }
    return std::sqrt(sum);
}

// Sums the chords between steps + 1 evenly spaced samples, from the first point to t = 1. With
// steps at 0 or below the loop never runs and the length is 0.
float BezierCasteljau::GetLength3D(int steps) const {
    if (m_Points.size() < 2) {
        throw std::invalid_argument(kNotEnoughPoints);
    }
    std::vector<float> previous = m_Points.front();
    std::vector<float> p(previous.size());
    float length = 0.0f;
    for (int i = 1; i <= steps; ++i) {
        Interpolate(static_cast<float>(i) * (1.0f / static_cast<float>(steps)), p.data());
        length += static_cast<float>(Distance(p, previous));
        previous.swap(p);
    }
    return length;
}

// Advances *t in equal parameter steps until the chords walked reach distance or the curve ends.
// It writes the new parameter back and returns the point there.
VectorN BezierCasteljau::ProceedCart(double* t, double distance, double step) const {
    if (!(step > 0.0) || !std::isfinite(step)) {
        // A step that does not advance would never leave the walk.
        throw std::invalid_argument("BezierCasteljau: step must be positive");
    }
    std::vector<float> start(static_cast<std::size_t>(m_Dimension));
    std::vector<float> p(start.size());
    Interpolate(static_cast<float>(*t), start.data());
    double walked = 0.0;
    double u = *t;
    // Past the end, the end point is returned and *t is left as it was.
    if (u > 1.0) {
        return InterpolateVector(1.0f);
    }
    while (walked < distance) {
        const double next = u + step;
        // A step too small to change u in double precision would otherwise loop for ever.
        if (next == u) {
            break;
        }
        u = next;
        if (u >= 1.0) {
            break;
        }
        Interpolate(static_cast<float>(u), p.data());
        walked += Distance(p, start);
        start.swap(p);
    }
    // The last step overshot distance or the end, so the result lands halfway between the last two
    // samples. The value is then capped at 1.
    u -= step / 2.0;
    if (u > 1.0) {
        u = 1.0;
    }
    *t = u;
    return InterpolateVector(static_cast<float>(u));
}

// Prints the points and 50 samples at t = 0.02, 0.04, … to standard output, showing at most three
// coordinates.
void BezierCasteljau::Test() const {
    const int shown = m_Dimension < 3 ? m_Dimension : 3;
    std::cout << "\n Bezier: " << m_Points.size() << " points, " << m_Dimension << " dim\n";
    for (std::size_t i = 0; i < m_Points.size(); ++i) {
        std::cout << "    Point " << i << ":";
        for (int d = 0; d < shown; ++d) {
            std::cout << " " << m_Points[i][static_cast<std::size_t>(d)];
        }
        std::cout << "\n";
    }
    if (m_Points.size() >= 2) {
        std::vector<float> p(static_cast<std::size_t>(m_Dimension));
        float t = 0.0f;
        for (int i = 0; i < 50; ++i) {
            t += 0.02f;
            Interpolate(t, p.data());
            std::cout << "t: " << t << " ->";
            for (int d = 0; d < shown; ++d) {
                std::cout << " " << p[static_cast<std::size_t>(d)];
            }
            std::cout << "\n";
        }
    }
    std::cout << std::endl;
}

}  // namespace DataTypes
