def analyse_and_report(parameters, records, snapshots, out, started):
    print("records:", len(records))
    return 0
