#pragma once
// How the eclipse outline is drawn and how the sub-cells near it are covered (SynthOptions,
// VisibilityOptions).
#include <optional>
#include <string_view>

namespace cbfit::synth {

// The front star's outline is traced through the crossings of its horizon with the mesh lines;
// a sub-point of the back star near it counts with the fraction of its sub-cell outside it.
//  - projected: between two crossings the outline follows the cubic through both that is
//    perpendicular to the surface normal at each (on the horizon the normal lies in the sky
//    plane and is the outline's normal); a sub-cell's fraction is that of its projection on the
//    sky (the parallelogram of its two edge vectors) on the outer side of the outline taken as
//    straight there. A sub-cell seen edge-on next to its own star's horizon projects to a thin
//    strip and gets a narrow ramp, so where both stars' outlines coincide (q = 1, edge-on) the
//    flux converges at second order in the mesh spacing.
//    The neck's self-shadow likewise: a ray's clearance (the largest excess of the potential over
//    the surface's along it) is interpolated over a cell on the shadow's edge, and cells next to
//    the neck that lean slightly away from it (the waist's top and bottom) are tested too.
//  - cell_ramp: straight chords between the crossings, and a linear ramp as wide as a
//    sub-cell's diagonal on the surface, centred on the outline, whatever the projection (first
//    order where the outlines coincide); yes/no shadow rays, only cells whose normal leans
//    towards the neck tested. The synthesiser's earlier behaviour, kept so that data made with it
//    can be made again bit for bit.
enum class OutlineTreatment { projected, cell_ramp };

// "projected" / "cell_ramp"; nullopt for any other text.
std::optional<OutlineTreatment> parse_outline_treatment(std::string_view text);
const char* outline_treatment_name(OutlineTreatment t);

}  // namespace cbfit::synth
