# Front door: `make demo` runs the tool end to end, `make test` builds and runs the test suite.
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX   ?= /usr/local
SUDO     := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
CMAKE_FLAGS ?=

DEPS_PKGS := g++ cmake make pkg-config libssl-dev zlib1g-dev libjsoncpp-dev libgtest-dev openssl

# apt_install installs the packages named in $(1) that are missing; it refreshes the package lists
# only when a package cannot be found.
define apt_install
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing || \
	  { $(SUDO) apt-get update -q && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; }; \
	fi
endef

.PHONY: all deps configure build test clean

all: build

deps:
	$(call apt_install,$(DEPS_PKGS))

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKIVSIG_BUILD_TESTS=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-*

.PHONY: demo install

# demo issues and checks a sig with the built tool; its key pair lives in $(BUILD)/demo.
demo: build
	tool/demo.sh $(BUILD)

# install copies the tool, headers, libraries, pkg-config file and CMake package under $(PREFIX),
# with sudo only when that folder is not writable.
install: build
	@dir="$(abspath $(PREFIX))"; while [ ! -d "$$dir" ]; do dir=$$(dirname "$$dir"); done; \
	if [ -w "$$dir" ]; then sudo=""; else sudo="$(SUDO)"; fi; \
	echo "$$sudo cmake --install $(BUILD) --prefix $(abspath $(PREFIX))"; \
	$$sudo cmake --install $(BUILD) --prefix "$(abspath $(PREFIX))"
