#pragma once
// How actors are addressed: a shared pointer to the cell, and the texts the
// runtime's logs use to name one.

#include <memory>
#include <string>

class ActorCell;
using ActorRef = std::shared_ptr<ActorCell>;
using WeakActorRef = std::weak_ptr<ActorCell>;

// "name(id)", or "(none)" for an empty reference.
std::string nameOf(ActorRef const& ref);
std::string nameOf(ActorCell const* cell);
// The name alone, or "(none)".
std::string actorNameText(ActorRef const& ref);
// "/A(3)/B(7)" below the root, "?X(7)" for a detached actor, "(none)" for an
// empty reference.
std::string pathOf(ActorRef const& ref);
// "CREATE" ... "DEAD", or "(unknown N)".
std::string stateName(int state);
