# The two entry points of the README: `make run` and `make test`. Both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build setup

setup:
	bash scripts/setup.sh

build: setup
	bash scripts/build.sh $(BUILD)

run: build
	$(BUILD)/src/host/halvenor

test:
	bash scripts/setup.sh --test
	bash scripts/test.sh
