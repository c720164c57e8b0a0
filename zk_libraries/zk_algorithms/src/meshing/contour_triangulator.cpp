/*
 * Fills a contour with holes with triangles by handing the outlines to the GLU tessellator.
 * triangulate lays all points in one flat buffer, and GLU answers through the callbacks with
 * triangles, strips and fans, which on_vertex turns into index triples in a shared tess_state. An
 * index is found from a vertex's address in that buffer, so it also numbers the point list given
 * to the output. The output is written last, after the error check, so a failed call leaves it as
 * it was.
 */
#include <zk_algorithms/meshing/contour_triangulator.hpp>

#include <W5Core/Shapes.h>

#include <GL/glu.h>

#include <array>
#include <cstdio>
#include <memory>

namespace zk::meshing {

namespace {

// The tessellator's state for one call, reached through its polygon data.
struct tess_state
{
    const double* vertices = nullptr; // three doubles a vertex
    std::vector<Triangulation2D::Triangle> triangles;
    std::size_t maximum = 0;
    GLenum type = GL_POLYGON;
    int collected = 0;
    // The two corners waiting for a third; strips and fans carry them over from one triangle to
    // the next.
    std::uint32_t first = 0, second = 0;
    bool parity = false;
    const char* error = nullptr;

    void emit(std::uint32_t a, std::uint32_t b, std::uint32_t c)
    {
        // The expected count is exact for simple input; a longer list grows instead of overrunning.
        if (triangles.size() >= maximum)
            std::fputs("Tried to trianglulate too many trigs!\n", stderr);
        triangles.push_back({ a, b, c });
    }
};

void GLAPIENTRY on_begin(GLenum type, void* data)
{
    auto* s = static_cast<tess_state*>(data);
    s->type = type;
    s->collected = 0;
    s->parity = false;
}

void GLAPIENTRY on_vertex(void* vertex, void* data)
{
    auto* s = static_cast<tess_state*>(data);
    // The pointer difference counts doubles, three to a vertex: an address 6 doubles into the
    // buffer is vertex 2.
    const auto index = static_cast<std::uint32_t>((static_cast<const double*>(vertex) - s->vertices) / 3);
    if (s->collected < 2) {
        (s->collected == 0 ? s->first : s->second) = index;
        ++s->collected;
        return;
    }
    switch (s->type) {
    case GL_TRIANGLES:
        s->emit(s->first, s->second, index);
        s->collected = 0;
        break;
    // Each strip triangle reuses the last two vertices, and every second one swaps two corners to
    // keep the same turning sense: 0, 1, 2, 3 gives (0,1,2), then (1,3,2).
    case GL_TRIANGLE_STRIP:
        if (s->parity)
            s->emit(s->first, index, s->second);
        else
            s->emit(s->first, s->second, index);
        s->first = s->second;
        s->parity = !s->parity;
        s->second = index;
        break;
    // The first vertex stays the hub: 0, 1, 2, 3 gives (0,1,2), then (0,2,3).
    case GL_TRIANGLE_FAN:
        s->emit(s->first, s->second, index);
        s->second = index;
        break;
    default:
        std::printf("Unknown tesselasion enum: %d\n", int(s->type));
        break;
    }
}

void GLAPIENTRY on_error(GLenum code, void* data)
{
    static_cast<tess_state*>(data)->error = reinterpret_cast<const char*>(gluErrorString(code));
}

} // namespace

bool contour_triangulator::triangulate(Triangulation2D& out) const
{
    if (contour.size() < 3)
        return false;
    std::vector<const std::vector<Eigen::Vector2d>*> contours { &contour };
    for (const auto& h : holes)
        contours.push_back(&h);
    std::size_t total = 0;
    for (const auto* c : contours)
        total += c->size();

    std::vector<double> buffer;
    std::vector<Eigen::Vector2d> vertices;
    // The buffer is complete before GLU sees it, since GLU keeps the vertex pointers until the
    // polygon ends and a reallocation would leave them dangling.
    buffer.reserve(3 * total);
    vertices.reserve(total);
    for (const auto* c : contours)
        for (const auto& p : *c) {
            buffer.insert(buffer.end(), { p.x(), p.y(), 0.0 });
            vertices.push_back(p);
        }

    tess_state state;
    state.vertices = buffer.data();
    // A square with a square hole has 8 points in 2 contours: 8 + 4 - 4 = 8 triangles.
    const long long expected = static_cast<long long>(total) + 2 * static_cast<long long>(contours.size()) - 4;
    state.maximum = expected > 0 ? static_cast<std::size_t>(expected) : 0;
    state.triangles.reserve(state.maximum);

    const std::unique_ptr<GLUtesselator, void (*)(GLUtesselator*)> tess(gluNewTess(), gluDeleteTess);
    if (!tess)
        return false;
    gluTessCallback(tess.get(), GLU_TESS_BEGIN_DATA, reinterpret_cast<_GLUfuncptr>(&on_begin));
    gluTessCallback(tess.get(), GLU_TESS_VERTEX_DATA, reinterpret_cast<_GLUfuncptr>(&on_vertex));
    gluTessCallback(tess.get(), GLU_TESS_ERROR_DATA, reinterpret_cast<_GLUfuncptr>(&on_error));
    // With the odd rule a hole is cut out whichever way its points run.
    gluTessProperty(tess.get(), GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_ODD);
    gluTessNormal(tess.get(), 0, 0, 1);
    gluTessBeginPolygon(tess.get(), &state);
    std::size_t offset = 0;
    for (const auto* c : contours) {
        gluTessBeginContour(tess.get());
        // offset runs on across contours, so holes are numbered after the outer contour.
        for (std::size_t i = 0; i < c->size(); ++i, ++offset)
            gluTessVertex(tess.get(), &buffer[3 * offset], &buffer[3 * offset]);
        gluTessEndContour(tess.get());
    }
    gluTessEndPolygon(tess.get());

    if (state.error != nullptr) {
        std::fprintf(stderr, "Tessellation Error: %s\n", state.error);
        return false;
    }
    std::printf("Alloced %d trigs, tesselated %d.\n", int(state.maximum), int(state.triangles.size()));
    out.setVertexes(vertices);
    out.setTriangles(state.triangles);
    return true;
}

} // namespace zk::meshing
