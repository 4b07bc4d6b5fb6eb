from tabulate import tabulate


def main():
    print(tabulate([["velmora", "Hello from velmora"]], headers=["app", "greeting"]))


if __name__ == "__main__":
    main()
