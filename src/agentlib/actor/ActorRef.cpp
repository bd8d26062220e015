#include "agentlib/actor/ActorRef.h"

#include "agentlib/actor/ActorCell.h"

std::string nameOf(const ActorCell* cell) {
    if (!cell) return "(none)";
    return cell->m_name + "(" + std::to_string(cell->m_id) + ")";
}

std::string nameOf(const ActorRef& ref) {
    return nameOf(ref.get());
}

std::string actorNameText(const ActorRef& ref) {
    return ref ? ref->name() : std::string("(none)");
}

namespace {

// "?" for no cell, "/" for the root (a cell that is its own parent), else the
// parent's path followed by the cell's name, id and "/".
std::string pathTo(const ActorRef& cell, int depth) {
    if (!cell) return "?";
    ActorRef parent = cell->pathParent();
    if (parent == cell || depth > 1000) return "/";
    return pathTo(parent, depth + 1) + nameOf(cell) + "/";
}

}  // namespace

std::string pathOf(const ActorRef& ref) {
    if (!ref) return "(none)";
    return pathTo(ref->pathParent(), 0) + nameOf(ref);
}

std::string stateName(int state) {
    static const char* const names[] = {"CREATE",     "PRESTART",  "IDLE",     "RECEIVE",
                                        "POISONPILL", "CHILDWAIT", "POSTSTOP", "DEAD"};
    if (state >= 0 && state < 8) return names[state];
    return "(unknown " + std::to_string(state) + ")";
}
